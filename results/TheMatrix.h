#pragma once
#include <cstdint>
#include <string>

class CZBLogWriter;

// The result-calculation matrix: for every lap it gives the lap state (bit 0 the lap counts,
// bit 1 it may be a best lap, bit 2 it is timed) from the lap's flags word. The table is 360
// 16-bit words, indexed p + 2c + 6m + 18s + 72f by the pit bit (p, flags bit 11), the ignored
// and too-short bits (c, flags bits 0-1, 3 counting as 1), the mode (m, always 0), the special
// flag (s, flags bits 19-21) and the flag state (f, flags bits 16-18).
//
// The rules can be changed without a new program: the table's memory image (720 bytes, the
// words little-endian in index order, no header) is "Config/ResultCalculation.config" in the
// data folder. Initialise reads it over the defaults and rewrites it when it is missing or
// differs from the table in force, so after a start the file holds what the program uses.
//
// One matrix is made by the Result Manager's start and shared by every run's table on the
// module's thread; the table does not change afterwards.
class CTheMatrix {
 public:
  static constexpr int kWordCount = 360;
  static constexpr uint32_t kImageSize = kWordCount * 2;
  static constexpr const char* kFileName = "Config/ResultCalculation.config";
  static constexpr const char* kLogLabel = "resultcalculation";

  enum class ELoad { kMissing, kRead, kFailed };

  CTheMatrix();
  virtual ~CTheMatrix();
  CTheMatrix(const CTheMatrix&) = delete;
  CTheMatrix& operator=(const CTheMatrix&) = delete;

  // The defaults, then the file of the data folder (ending with '/') over them, then the file
  // rewritten when needed. A file that exists but cannot be read is reported and left as it
  // is (the defaults stay in force and nothing is saved over it); a failed save is reported.
  // pLog (may be null) also receives the one report of an impossible flags word and must
  // outlive the matrix.
  void Initialise(const std::string& strDataFolder, CZBLogWriter* pLog);

  void SetDefaults();
  // Reads up to 720 bytes of the file over the start of the table; a shorter file replaces
  // only the bytes it holds. kMissing leaves the table alone; kFailed (a directory at the path,
  // no permission, a read error) too, with the reason in *pError.
  ELoad Load(const std::string& strPath, std::string* pError);
  // The same for bytes in memory: the number of bytes taken (at most 720).
  uint32_t LoadImage(const uint8_t* pData, size_t nSize);
  // Writes the 720 bytes by an atomic replacement of the file; false with the reason.
  bool Save(const std::string& strPath, std::string* pError) const;
  // The 720-byte image of the table in force.
  std::string GetImage() const;

  // The lap state for the lap's flags word a and the previous lap's flags word b (0xFFFFFFFF
  // when there is none). A flag state above 4 or a special flag above 3 (possible only in a
  // flag passing's calculated bits from outside) lies beyond the table: such a lap neither
  // counts nor is timed (0), and the first one is logged.
  uint16_t GetLapState(uint32_t a, uint32_t b) const;

  uint16_t GetWord(int nIndex) const { return m_table[nIndex]; }
  void SetWord(int nIndex, uint16_t nValue) { m_table[nIndex] = nValue; }
  static int WordIndex(int p, int c, int m, int s, int f) { return p + 2 * c + 6 * m + 18 * s + 72 * f; }

  uint8_t GetMode() const { return m_nMode; }
  bool IsBadWordLogged() const { return m_bBadWordLogged; }

  // Setting "set_best_in_pit": a lap that touches the pit may still be a best lap.
  uint32_t m_bBestInPit = 0;

 private:
  uint16_t m_table[kWordCount] = {};
  uint8_t m_nMode = 0;
  CZBLogWriter* m_pLog = nullptr;
  mutable bool m_bBadWordLogged = false;
};
