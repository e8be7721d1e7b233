#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ZBObject.h"

class CBaseRun;
class CXMLDocument;

// One entry of a start list: a rider or a team with its number, names, registration texts,
// category, transponders, drivers, free additional fields, start position, status, points,
// bonus lists and manual corrections. The competitor owns all its texts and lists and points
// to nothing.
//
// Transponder word: the low 29 bits are the transponder number, the top 3 bits the index of
// the driver who carries it. The number 0 and the word 0xFFFFFFFF mean no transponder.
//
// Plain assignment copies transponder NUMBERS only (the driver bits are dropped); a change
// record that must keep them is CModifyCompetitor. The name is derived from first and last
// name by the binary reader (and by the merge row's writer), not by the setters.
class CBaseCompetitor : public CZBObject {
 public:
  using IdType = int32_t;
  // Bytes of the binary form with empty texts and lists, id included.
  static constexpr uint32_t kMinBinarySize = 116;
  // Bit 0 of the flags: hidden (deleted).
  static constexpr uint8_t kFlagHidden = 0x01;
  static constexpr uint32_t kNumberMask = 0x1FFFFFFFu;
  static constexpr uint32_t kNoTransponder = 0xFFFFFFFFu;
  // The driver index that means "the competitor itself".
  static constexpr uint8_t kNoDriver = 255;
  // An index given to a setter at or beyond this is refused, so that an edit from outside
  // never grows a list to its size.
  static constexpr int kMaxListIndex = 1024;

  CBaseCompetitor();
  CBaseCompetitor(const CBaseCompetitor&) = delete;
  ~CBaseCompetitor() override;
  // Copies the competitor's data but hascorrections and the type name; transponders as their
  // numbers only.
  CBaseCompetitor& operator=(const CBaseCompetitor& other);
  // Registration texts, number, names (not the derived name), category, comment, status, and
  // the additional fields, whole transponder words and drivers.
  void CopyIdentity(const CBaseCompetitor& other);
  // Registration texts, number, names, derived name and start position; the category unless
  // nCategoryId is -1; the additional fields; with bTransponders also the transponder numbers
  // (driver bits dropped) and the drivers.
  void CopyPersonalData(const CBaseCompetitor& source, bool bTransponders, int32_t nCategoryId);
  // Empties the identity texts and every additional field (their count stays); category -1,
  // points 0.
  void ClearIdentity();

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  // Reading decodes the whole record before it changes anything, then derives the name.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  // Attributes of the document's current element (import and export of start lists).
  virtual void SerializeXml(CXMLDocument& document, bool bLoad);
  // One tab-separated line ending CR LF: registration, driver registration, number, category,
  // the first two transponder words, first and last name, then the additional fields.
  virtual std::string ToText() const;

  template <class IO>
  void TransferBinary(IO& io) {
    int32_t nReserved = 0;
    io.Text(m_strRegistration);
    io.Text(m_strComment);
    io.List(m_transponders);
    io.TextList(m_drivers);
    io.Int(nReserved);
    io.List(m_bonusTimes);
    io.List(m_bonusPoints);
    io.TextList(m_additional);
    io.Byte(m_nFlags);
    io.Text(m_strNumber);
    io.UShort(m_nStartPosition);
    io.Text(m_strGridComment);
    io.Byte(m_nStatus);
    io.Int(m_nCategory);
    io.Text(m_strDriverRegistration);
    io.Text(m_strFirstName);
    io.Text(m_strLastName);
    io.Double(m_dPoints);
    io.Int64(m_nCorrectionTotalTime);
    io.Short(m_nCorrectionLaps);
    io.Int64(m_nCorrectionBestLapTime);
    io.Double(m_dCorrectionPoints);
    io.Short(m_nCorrectionPosition);
    io.Int64(m_nMinimumLapTime);
    io.Int64(m_nCorrectionManualBonusPenalty);
  }

  // Transponders.
  // The number of the word at the index; its driver index (word >> 29) goes to pDriver.
  // Out of range: 0, and pDriver receives 0.
  uint32_t GetTransponder(int nIndex, uint8_t* pDriver = nullptr) const;
  int GetTransponderCount() const { return static_cast<int>(m_transponders.size()); }
  const std::vector<uint32_t>& GetTransponderWords() const { return m_transponders; }
  // Whether a word equals the argument exactly.
  bool HasTransponder(uint32_t nWord) const;
  // Stores the word at the index, growing the list with zero words. A word 0, a word already
  // in the list, and an index outside 0..kMaxListIndex-1 are refused (false).
  bool SetTransponder(int nIndex, uint32_t nWord);
  // The same without the test for a word already in the list.
  bool SetTransponderAt(int nIndex, uint32_t nWord);
  // The word at the index becomes 0; out of range: nothing.
  void ClearTransponder(int nIndex);
  // Removes the first word equal to the argument.
  void RemoveTransponder(uint32_t nWord);
  void ClearTransponders() { m_transponders.clear(); }

  // Drivers; a driver's index in the list is the driver index of a transponder word.
  std::string GetDriver(uint8_t nIndex) const;
  int GetDriverCount() const { return static_cast<int>(m_drivers.size()); }
  const std::vector<std::string>& GetDrivers() const { return m_drivers; }
  // Grows the list with empty names until the index exists. An empty name, and the index 255
  // (no driver), are refused.
  bool SetDriver(uint8_t nIndex, const std::string& strName);
  void ClearDrivers() { m_drivers.clear(); }

  // Additional fields, indexed from 0 here (numbered from 1 in every form).
  std::string GetAdditional(int nIndex) const;
  int GetAdditionalCount() const { return static_cast<int>(m_additional.size()); }
  const std::vector<std::string>& GetAdditionalTexts() const { return m_additional; }
  // Refuses (false) a negative index or one of kMaxAdditionalTexts and more.
  bool SetAdditional(int nIndex, const std::string& strText);

  // Bonus lists.
  int64_t GetBonusTime(int nIndex) const;
  // Grows the list with zeros to index + 1 entries; refuses an index outside 0..kMaxListIndex-1.
  bool SetBonusTime(int nIndex, int64_t nValue);
  int GetBonusTimeCount() const { return static_cast<int>(m_bonusTimes.size()); }
  void ClearBonusTimes() { m_bonusTimes.clear(); }
  int64_t GetBonusTimeSum() const;
  double GetBonusPoints(int nIndex) const;
  bool SetBonusPoints(int nIndex, double dValue);
  int GetBonusPointsCount() const { return static_cast<int>(m_bonusPoints.size()); }
  double GetBonusPointsSum() const;
  // correctionmanualbonuspenalty minus the bonus-time sum.
  int64_t GetTimeCorrection() const;
  // Bonus points + correction points + points.
  double GetTotalPoints() const;

  // Names for display. Modes 1 and 2 upper-case the last name.
  std::string GetLastNameForDisplay(int nNameMode) const;
  // Driver 255: the name. Otherwise the driver's name, or "?? <Driver> n ??" when that driver
  // has no name but the competitor has drivers, else the name.
  std::string GetDriverName(uint8_t nDriver) const;
  // A driver's name (upper-cased in modes other than 0) when a driver is given and has one;
  // else mode 1 "LAST First", mode 2 "First LAST", other modes the name.
  std::string GetDisplayName(int nNameMode, uint8_t nDriver) const;
  // Start of the competitor in a time trial (3) or handicap (4) run, in microseconds of
  // server time: the run's start in local time, plus the category's start-time offset, plus
  // in a time trial its interval times (start position - 1). No time without run, without
  // start position, for other run types, and when the sum leaves the 64-bit time range.
  int64_t GetStartTime(const CBaseRun* pRun) const;

  // Name rule of the binary reader: first name, " ", last name; either alone when the other
  // is empty.
  static std::string DeriveName(const std::string& strFirst, const std::string& strLast);
  void DeriveName() { m_strName = DeriveName(m_strFirstName, m_strLastName); }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  int32_t GetCategory() const { return m_nCategory; }
  void SetCategory(int32_t nId) { m_nCategory = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t n) { m_nFlags = n; }
  bool IsHidden() const { return (m_nFlags & kFlagHidden) != 0; }
  std::string GetNumber() const { return m_strNumber; }
  void SetNumber(const std::string& s) { m_strNumber = s; }
  std::string GetFirstName() const { return m_strFirstName; }
  void SetFirstName(const std::string& s) { m_strFirstName = s; }
  std::string GetLastName() const { return m_strLastName; }
  void SetLastName(const std::string& s) { m_strLastName = s; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetRegistration() const { return m_strRegistration; }
  void SetRegistration(const std::string& s) { m_strRegistration = s; }
  std::string GetDriverRegistration() const { return m_strDriverRegistration; }
  void SetDriverRegistration(const std::string& s) { m_strDriverRegistration = s; }
  uint16_t GetStartPosition() const { return m_nStartPosition; }
  void SetStartPosition(uint16_t n) { m_nStartPosition = n; }
  uint8_t GetStatus() const { return m_nStatus; }
  void SetStatus(uint8_t n) { m_nStatus = n; }
  double GetPoints() const { return m_dPoints; }
  void SetPoints(double d) { m_dPoints = d; }
  std::string GetComment() const { return m_strComment; }
  void SetComment(const std::string& s) { m_strComment = s; }
  std::string GetGridComment() const { return m_strGridComment; }
  void SetGridComment(const std::string& s) { m_strGridComment = s; }
  int32_t GetHasCorrections() const { return m_nHasCorrections; }
  void SetHasCorrections(int32_t n) { m_nHasCorrections = n; }
  int64_t GetCorrectionTotalTime() const { return m_nCorrectionTotalTime; }
  void SetCorrectionTotalTime(int64_t n) { m_nCorrectionTotalTime = n; }
  int64_t GetCorrectionManualBonusPenalty() const { return m_nCorrectionManualBonusPenalty; }
  void SetCorrectionManualBonusPenalty(int64_t n) { m_nCorrectionManualBonusPenalty = n; }
  int64_t GetCorrectionBestLapTime() const { return m_nCorrectionBestLapTime; }
  void SetCorrectionBestLapTime(int64_t n) { m_nCorrectionBestLapTime = n; }
  int16_t GetCorrectionLaps() const { return m_nCorrectionLaps; }
  void SetCorrectionLaps(int16_t n) { m_nCorrectionLaps = n; }
  double GetCorrectionPoints() const { return m_dCorrectionPoints; }
  void SetCorrectionPoints(double d) { m_dCorrectionPoints = d; }
  int16_t GetCorrectionPosition() const { return m_nCorrectionPosition; }
  void SetCorrectionPosition(int16_t n) { m_nCorrectionPosition = n; }
  int64_t GetMinimumLapTime() const { return m_nMinimumLapTime; }
  void SetMinimumLapTime(int64_t n) { m_nMinimumLapTime = n; }

 protected:
  // Registration texts, number, first and last name, category, comment and status: what
  // CopyIdentity and the merge row's change record copy alike.
  void CopyIdentityTexts(const CBaseCompetitor& other);

  int32_t m_nId = -1;
  int32_t m_nCategory = -1;
  uint8_t m_nFlags = 0;
  std::string m_strNumber;
  std::string m_strFirstName;
  std::string m_strLastName;
  std::string m_strName;
  std::string m_strRegistration;
  std::string m_strDriverRegistration;
  uint16_t m_nStartPosition = 0;
  uint8_t m_nStatus = 0;
  double m_dPoints = 0.0;
  std::string m_strComment;
  std::string m_strGridComment;
  std::vector<uint32_t> m_transponders;
  std::vector<std::string> m_additional;
  std::vector<std::string> m_drivers;
  std::vector<int64_t> m_bonusTimes;
  std::vector<double> m_bonusPoints;
  int32_t m_nHasCorrections = 0;
  int64_t m_nCorrectionTotalTime = 0;
  int64_t m_nCorrectionManualBonusPenalty = 0;
  int64_t m_nCorrectionBestLapTime = 0;
  int16_t m_nCorrectionLaps = 0;
  double m_dCorrectionPoints = 0.0;
  int16_t m_nCorrectionPosition = 0;
  int64_t m_nMinimumLapTime = 0;
};
