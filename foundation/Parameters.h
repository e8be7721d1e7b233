#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CZBBuffer;

// A named set of key/text pairs plus named byte blocks. Every value is held as text: typed
// setters format numbers (locale-independent, doubles with six decimals and a point) and
// typed getters parse them back. The value "(NULL)" means the key exists without a value.
//
// Keys iterate in ascending byte order. The key cursors remember the key they stand on, so
// removing or adding keys between calls never invalidates a walk.
class CParameters {
 public:
  static constexpr const char* kNull = "(NULL)";

  explicit CParameters(const std::string& strName = std::string());
  CParameters(const std::string& key, uint32_t value);
  CParameters(const std::string& key, int32_t value);
  CParameters(const std::string& key, int64_t value);
  CParameters(const std::string& key, double value);
  CParameters(const std::string& key, const std::string& value);
  CParameters(const std::string& key, const char* value);
  CParameters(const std::string& key, uint16_t value);
  CParameters(const CParameters& other);
  CParameters& operator=(const CParameters& other);
  virtual ~CParameters();

  const std::string& GetName() const { return m_strName; }
  void SetName(const std::string& strName) { m_strName = strName; }

  void Clear(const std::string& strName = std::string());
  // Copies every value pair of the other set, overwriting equal keys; blobs are not merged.
  void Merge(const CParameters& other);
  // Equal when both sets hold the same value pairs and the same blobs, byte for byte.
  // Names are not compared. Both maps are compared in full: a comparison of the counts and of
  // one side's pairs alone would find a set of one blob equal to a set of one value (and not
  // the other way round), and two views with different parameters would be shared.
  bool operator==(const CParameters& other) const;
  bool operator!=(const CParameters& other) const { return !(*this == other); }
  bool HasPair(const std::string& key, const std::string& value) const;

  void Set(const std::string& key, uint32_t value);
  void Set(const std::string& key, int32_t value);
  void Set(const std::string& key, uint8_t value);
  void Set(const std::string& key, int16_t value);
  void Set(const std::string& key, uint16_t value);
  void Set(const std::string& key, int64_t value);
  void Set(const std::string& key, double value);
  void Set(const std::string& key, const std::string& value);
  void Set(const std::string& key, const char* value);
  void Set(const std::string& key, const std::vector<uint8_t>& blob);
  template <typename T>
  void Set(uint32_t nKey, const T& value) { Set(KeyText(nKey), value); }

  // False, out untouched, when the key is absent, "(NULL)", or its text does not parse as
  // the asked type: a text that does not parse is no value, and a true would pass off what out
  // held before as the key's value. Narrow integer getters keep the low bits of the decimal number, so an
  // unsigned id above 2^31 written as "%u" reads back unchanged.
  bool Get(const std::string& key, int32_t& out) const;
  bool Get(const std::string& key, uint32_t& out) const;
  bool Get(const std::string& key, uint8_t& out) const;
  bool Get(const std::string& key, int16_t& out) const;
  bool Get(const std::string& key, uint16_t& out) const;
  bool Get(const std::string& key, int64_t& out) const;
  bool Get(const std::string& key, double& out) const;
  bool Get(const std::string& key, std::string& out) const;
  bool Get(const std::string& key, std::vector<uint8_t>& blob) const;
  template <typename T>
  bool Get(uint32_t nKey, T& out) const { return Get(KeyText(nKey), out); }

  // The text as it stands ("(NULL)" included); empty when absent.
  std::string GetString(const std::string& key) const;
  // 0x7FFFFFFFFFFFFFFF when absent or not a number.
  int64_t GetInt64(const std::string& key) const;
  // 0.0 when absent or not a number.
  double GetDouble(const std::string& key) const;
  bool IsSet(const std::string& key) const;
  bool Contains(const std::string& key) const;
  void Remove(const std::string& key);

  size_t GetValueCount() const { return m_values.size(); }
  size_t GetBlobCount() const { return m_blobs.size(); }

  std::string GetFirstKey();
  std::string GetNextKey();
  std::string GetFirstBlobKey();
  std::string GetNextBlobKey();

  // Binary form: u32 value count, key/value strings in key order, u32 blob count, key strings
  // with byte blocks. Loading clears the set first (its name too). A load that runs out of
  // bytes or meets a count that cannot be right (negative, or more entries than the bytes left
  // can hold) leaves the set empty and the stream failed.
  bool Serialize(CZBBuffer& buffer, bool bLoad);
  void WriteValues(CZBBuffer& buffer) const;
  bool ReadValues(CZBBuffer& buffer);

  // One-line text form: <name key="value" .../> followed by CR LF. A key that is not one plain
  // token (blanks, "=", "/", ">" and the like in it, or empty) is written quoted and escaped,
  // "a b"="value", so that every key reads back. Tokens are cut at 4095 characters on reading.
  void SerializeText(std::string& text, bool bLoad);

  static std::string KeyText(uint32_t nKey);

 private:
  const std::string* Find(const std::string& key) const;

  std::string m_strName;
  std::map<std::string, std::string> m_values;
  std::string m_strValueCursor;
  bool m_bValueCursorAtEnd = true;
  std::map<std::string, std::vector<uint8_t>> m_blobs;
  std::string m_strBlobCursor;
  bool m_bBlobCursorAtEnd = true;
};

CZBBuffer& operator>>(CZBBuffer& buffer, CParameters& params);
CZBBuffer& operator<<(CZBBuffer& buffer, CParameters& params);
std::string& operator>>(std::string& text, CParameters& params);
std::string& operator<<(std::string& text, CParameters& params);
