#pragma once
#include <cstdint>
#include <string>

class CZBBuffer;
class CParameters;

// Base of every object serialised as a whole. Two forms, each served by one routine in both
// directions: the named form (SerializeFields, key/text pairs) and the binary form
// (Serialize). The binary writer writes the object's 32-bit id first; the reader starts after
// it, because whoever holds objects of a kind has already read the id to find or make one.
class CZBObject {
 public:
  CZBObject() = default;
  CZBObject(const CZBObject&) = default;
  CZBObject& operator=(const CZBObject&) = default;
  virtual ~CZBObject();

  // Named form: writing stores the fields whose mask bit is set; reading takes every key
  // that is present and not "(NULL)".
  virtual void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) = 0;
  virtual void Serialize(CZBBuffer& buffer, bool bLoad) = 0;

  // One-line text form: an element named after the type name with one attribute per key.
  void SerializeText(std::string& text, bool bLoad);

  const std::string& GetTypeName() const { return m_strTypeName; }

 protected:
  std::string m_strTypeName;
};

// Every named-form bit but the top one.
constexpr uint64_t kAllFields = 0x7FFFFFFFFFFFFFFFull;

CZBBuffer& operator>>(CZBBuffer& buffer, CZBObject& object);
CZBBuffer& operator<<(CZBBuffer& buffer, CZBObject& object);
CParameters& operator>>(CParameters& params, CZBObject& object);
CParameters& operator<<(CParameters& params, CZBObject& object);
std::string& operator>>(std::string& text, CZBObject& object);
std::string& operator<<(std::string& text, CZBObject& object);
