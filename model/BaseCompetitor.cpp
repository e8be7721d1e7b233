/*
 * Copies a competitor in whole or in part, moves it through the named, binary and text forms, and
 * works out its display names, corrections and start time. Transponders, drivers, additional texts
 * and bonuses are lists indexed from 0: a read outside a list gives a fallback, and a write grows
 * the list up to a fixed limit. A transponder word carries a driver in its top three bits and the
 * number below them, and some copies keep the number alone. The start time also depends on a run
 * and on the competitor's category in that run.
 */
#include "model/BaseCompetitor.h"

#include <algorithm>

#include "foundation/GeneralText.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/AdditionalTexts.h"
#include "model/BaseCategory.h"
#include "model/BaseRun.h"
#include "model/BinaryFields.h"
#include "model/NamedFields.h"

namespace {

// The additional fields that the named form and the XML form carry, numbered from 1.
constexpr int kFormAdditionalFields = 8;

// A word as a plain number: the driver bits go, but the no-transponder word stays what it is
// instead of becoming the real number 0x1FFFFFFF.
uint32_t NumberOnly(uint32_t nWord) {
  // 0x40000005, driver 2 with number 5, becomes 5.
  return nWord == CBaseCompetitor::kNoTransponder ? nWord : (nWord & CBaseCompetitor::kNumberMask);
}

std::vector<uint32_t> NumbersOnly(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> numbers;
  numbers.reserve(words.size());
  for (uint32_t w : words) numbers.push_back(NumberOnly(w));
  return numbers;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t n = 0;
  if (!__builtin_add_overflow(a, b, &n)) return n;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed: INT64_MAX plus 1 stays INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

template <class T>
bool SetGrowing(std::vector<T>& list, int nIndex, T value) {
  // The upper limit keeps a single large index from growing the list to that size; a refused index
  // leaves the list as it was.
  if (nIndex < 0 || nIndex >= CBaseCompetitor::kMaxListIndex) return false;
  // Skipped places get zero or empty values: setting index 3 of an empty list also creates entries
  // 0 to 2, which read the same as entries set to that value.
  if (static_cast<size_t>(nIndex) >= list.size()) list.resize(static_cast<size_t>(nIndex) + 1, T());
  list[static_cast<size_t>(nIndex)] = value;
  return true;
}

template <class T>
T GetOr(const std::vector<T>& list, int nIndex, T fallback) {
  // An index past the end is a normal case, since a list is only as long as the highest index ever
  // set in it requires.
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= list.size()) return fallback;
  return list[static_cast<size_t>(nIndex)];
}

// "?? <Driver> n ??" for a driver without a name; at most 127 characters.
std::string UnnamedDriver(uint8_t nDriver) {
  // Drivers are indexed from 0 but shown from 1, so driver 0 appears with the number 1.
  std::string text = "?? " + CLanguages::GetInstance().Translate("lgLabel_Driver") + " " +
                     std::to_string(static_cast<int>(nDriver) + 1) + " ??";
  if (text.size() > 127) text.resize(127);
  return text;
}

}  // namespace

CBaseCompetitor::CBaseCompetitor() { m_strTypeName = "competitor"; }

CBaseCompetitor::~CBaseCompetitor() = default;

CBaseCompetitor& CBaseCompetitor::operator=(const CBaseCompetitor& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_strNumber = other.m_strNumber;
  m_nCategory = other.m_nCategory;
  m_strRegistration = other.m_strRegistration;
  m_strDriverRegistration = other.m_strDriverRegistration;
  m_strFirstName = other.m_strFirstName;
  m_strLastName = other.m_strLastName;
  m_strName = other.m_strName;
  m_nStartPosition = other.m_nStartPosition;
  m_strGridComment = other.m_strGridComment;
  m_nStatus = other.m_nStatus;
  m_strComment = other.m_strComment;
  m_dPoints = other.m_dPoints;
  m_nCorrectionTotalTime = other.m_nCorrectionTotalTime;
  m_nCorrectionManualBonusPenalty = other.m_nCorrectionManualBonusPenalty;
  m_nCorrectionBestLapTime = other.m_nCorrectionBestLapTime;
  m_nCorrectionLaps = other.m_nCorrectionLaps;
  m_dCorrectionPoints = other.m_dCorrectionPoints;
  m_nCorrectionPosition = other.m_nCorrectionPosition;
  m_nMinimumLapTime = other.m_nMinimumLapTime;
  // The copy loses the driver bits: 0x20000007 arrives as 7, so HasTransponder(0x20000007) holds
  // for the source but not for the copy. CopyIdentity keeps the words whole.
  m_transponders = NumbersOnly(other.m_transponders);
  m_additional = other.m_additional;
  m_drivers = other.m_drivers;
  m_bonusTimes = other.m_bonusTimes;
  m_bonusPoints = other.m_bonusPoints;
  return *this;
}

// Takes the category and the status along with the texts. The id, m_strName and the lists stay as
// they are.
void CBaseCompetitor::CopyIdentityTexts(const CBaseCompetitor& other) {
  m_strRegistration = other.m_strRegistration;
  m_strDriverRegistration = other.m_strDriverRegistration;
  m_strNumber = other.m_strNumber;
  m_strFirstName = other.m_strFirstName;
  m_strLastName = other.m_strLastName;
  m_nCategory = other.m_nCategory;
  m_strComment = other.m_strComment;
  m_nStatus = other.m_nStatus;
}

void CBaseCompetitor::CopyIdentity(const CBaseCompetitor& other) {
  if (this == &other) return;
  CopyIdentityTexts(other);
  m_additional = other.m_additional;
  // The words are copied unchanged, driver bits included, unlike in operator= and
  // CopyPersonalData.
  m_transponders = other.m_transponders;
  m_drivers = other.m_drivers;
}

void CBaseCompetitor::CopyPersonalData(const CBaseCompetitor& source, bool bTransponders, int32_t nCategoryId) {
  if (this == &source) return;
  m_strRegistration = source.m_strRegistration;
  m_strNumber = source.m_strNumber;
  m_strDriverRegistration = source.m_strDriverRegistration;
  m_strFirstName = source.m_strFirstName;
  m_strLastName = source.m_strLastName;
  m_strName = source.m_strName;
  m_nStartPosition = source.m_nStartPosition;
  // The source's own category is not used: the caller names the category to set, and -1 keeps the
  // present one.
  if (nCategoryId != -1) m_nCategory = nCategoryId;
  m_additional = source.m_additional;
  // Without the flag, the transponders and the drivers both stay as they were.
  if (!bTransponders) return;
  m_transponders = NumbersOnly(source.m_transponders);
  m_drivers = source.m_drivers;
}

void CBaseCompetitor::ClearIdentity() {
  m_strRegistration.clear();
  m_strNumber.clear();
  m_strDriverRegistration.clear();
  m_strFirstName.clear();
  m_strLastName.clear();
  m_strName.clear();
  m_nCategory = -1;
  m_dPoints = 0.0;
  // The texts are emptied but the list keeps its length, because loading the named form fills only
  // the additional fields that exist.
  for (std::string& s : m_additional) s.clear();
}

// --- forms ---------------------------------------------------------------------------------

void CBaseCompetitor::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Text("number", 0x4, m_strNumber);
  f.Text("firstname", 0x8, m_strFirstName);
  f.Text("lastname", 0x10, m_strLastName);
  f.Text("registration", 0x40, m_strRegistration);
  f.Text("driverregistration", 0x80, m_strDriverRegistration);
  f.Text("comment", 0x100, m_strComment);
  f.Decimal("status", 0x200, m_nStatus);
  // One key both ways; sets written under the older spelling still load.
  if (bLoad && !params.Contains("category"))
    params.Get("categoryID", m_nCategory);
  else
    f.Unsigned("category", 0x400, m_nCategory);
  f.Decimal("startposition", 0x800, m_nStartPosition);
  f.Text("gridcomment", 0x1000, m_strGridComment);
  f.Double("points", 0x2000, m_dPoints);
  if (f.Wants(0x4000)) params.Set("hascorrections", m_nHasCorrections);
  f.Int64("correctiontotaltime", 0x8000, m_nCorrectionTotalTime);
  f.Int64("correctionbestlaptime", 0x10000, m_nCorrectionBestLapTime);
  f.Decimal("correctionlaps", 0x20000, m_nCorrectionLaps);
  f.Double("correctionpoints", 0x40000, m_dCorrectionPoints);
  f.Int64("minimumlaptime", 0x100000, m_nMinimumLapTime);
  f.Decimal("correctionposition", 0x80000, m_nCorrectionPosition);
  f.Int64("correctionmanualbonuspenalty", 0x200000, m_nCorrectionManualBonusPenalty);

  if (bLoad) {
    // The first word is always set: a set without "transponder" says the competitor has none.
    int32_t n = 0;
    // The word is read as a signed 32-bit value and cast back, which keeps its bits, those of the
    // driver included.
    const uint32_t nWord = params.Get("transponder", n) ? static_cast<uint32_t>(n) : kNoTransponder;
    // Only the first word belongs to this form; further transponders keep their values when a set
    // is loaded.
    if (m_transponders.empty())
      m_transponders.push_back(nWord);
    else
      m_transponders[0] = nWord;
  } else if (f.Wants(0x1000000) && !m_transponders.empty()) {
    params.Set("transponder", m_transponders[0]);
  }

  // Reading fills only the fields that exist: the field definitions decide how many there are.
  for (int i = 0; i < kFormAdditionalFields; ++i) {
    if (static_cast<size_t>(i) >= m_additional.size()) break;
    const std::string strKey = "additional" + std::to_string(i + 1);
    // additional1 has the bit 0x2000000 and additional8 has 0x100000000, which no longer fits in
    // 32 bits, so the shifted constant must be 64 bits wide.
    f.Text(strKey.c_str(), 0x2000000ull << i, m_additional[static_cast<size_t>(i)]);
  }
}

void CBaseCompetitor::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    SerializeEntity(*this, buffer, false, m_nId);
    return;
  }
  // The name is rebuilt from the loaded fields after a complete read; a failed read skips this
  // step.
  if (ReadBinaryWhole(*this, buffer)) DeriveName();
}

std::string CBaseCompetitor::ToText() const {
  // A missing transponder is written as 0. The words keep their driver bits, so driver 1 with
  // number 5 appears as 536870917.
  std::string text = m_strRegistration + '\t' + m_strDriverRegistration + '\t' + m_strNumber + '\t' +
                     std::to_string(m_nCategory) + '\t' + std::to_string(GetOr(m_transponders, 0, 0u)) + '\t' +
                     std::to_string(GetOr(m_transponders, 1, 0u)) + '\t' + m_strFirstName + '\t' + m_strLastName +
                     '\t';
  // Tabs stand between the additional texts, not after each one; with an empty list the line ends
  // with the tab behind the last name.
  for (size_t i = 0; i < m_additional.size(); ++i) {
    if (i > 0) text += '\t';
    text += m_additional[i];
  }
  return text + "\r\n";
}

std::string CBaseCompetitor::DeriveName(const std::string& strFirst, const std::string& strLast) {
  if (strFirst.empty()) return strLast;
  return strLast.empty() ? strFirst : strFirst + " " + strLast;
}

// --- lists ---------------------------------------------------------------------------------

uint32_t CBaseCompetitor::GetTransponder(int nIndex, uint8_t* pDriver) const {
  // 0x60000010 gives driver 3 and number 16. An index outside the list gives number 0 and driver
  // 0.
  const uint32_t nWord = GetOr(m_transponders, nIndex, 0u);
  if (pDriver) *pDriver = static_cast<uint8_t>(nWord >> 29);
  return nWord & kNumberMask;
}

bool CBaseCompetitor::HasTransponder(uint32_t nWord) const {
  // Compares whole words, so the same number with other driver bits does not match.
  return std::find(m_transponders.begin(), m_transponders.end(), nWord) != m_transponders.end();
}

bool CBaseCompetitor::SetTransponder(int nIndex, uint32_t nWord) {
  // A word found at any index is refused, even at the index being set. SetTransponderAt leaves
  // this test out and can store duplicates.
  if (nWord == 0 || HasTransponder(nWord)) return false;
  return SetGrowing(m_transponders, nIndex, nWord);
}

bool CBaseCompetitor::SetTransponderAt(int nIndex, uint32_t nWord) {
  if (nWord == 0) return false;
  return SetGrowing(m_transponders, nIndex, nWord);
}

void CBaseCompetitor::ClearTransponder(int nIndex) {
  // Zeroing the entry instead of erasing it keeps the indexes of the words behind it.
  if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_transponders.size()) m_transponders[static_cast<size_t>(nIndex)] = 0;
}

void CBaseCompetitor::RemoveTransponder(uint32_t nWord) {
  auto it = std::find(m_transponders.begin(), m_transponders.end(), nWord);
  // Erases the first match only, and the words behind it move down by one index.
  if (it != m_transponders.end()) m_transponders.erase(it);
}

std::string CBaseCompetitor::GetDriver(uint8_t nIndex) const { return GetOr(m_drivers, nIndex, std::string()); }

bool CBaseCompetitor::SetDriver(uint8_t nIndex, const std::string& strName) {
  // An empty name is refused, so this method cannot blank a driver that is already named.
  if (strName.empty() || nIndex == kNoDriver) return false;
  return SetGrowing(m_drivers, nIndex, strName);
}

std::string CBaseCompetitor::GetAdditional(int nIndex) const { return GetAdditionalText(m_additional, nIndex); }

bool CBaseCompetitor::SetAdditional(int nIndex, const std::string& strText) {
  return SetAdditionalText(m_additional, nIndex, strText);
}

int64_t CBaseCompetitor::GetBonusTime(int nIndex) const { return GetOr(m_bonusTimes, nIndex, int64_t{0}); }

bool CBaseCompetitor::SetBonusTime(int nIndex, int64_t nValue) { return SetGrowing(m_bonusTimes, nIndex, nValue); }

int64_t CBaseCompetitor::GetBonusTimeSum() const {
  int64_t nSum = 0;
  // Each step is held at the 64-bit limits, so extreme bonus times cannot wrap the sum round to
  // the other sign.
  for (int64_t n : m_bonusTimes) nSum = SaturatingAdd(nSum, n);
  return nSum;
}

double CBaseCompetitor::GetBonusPoints(int nIndex) const { return GetOr(m_bonusPoints, nIndex, 0.0); }

bool CBaseCompetitor::SetBonusPoints(int nIndex, double dValue) { return SetGrowing(m_bonusPoints, nIndex, dValue); }

double CBaseCompetitor::GetBonusPointsSum() const {
  double dSum = 0.0;
  for (double d : m_bonusPoints) dSum += d;
  return dSum;
}

// Bonus times are subtracted from the manual value: a manual value of 10 with bonus times 3 and 4
// gives 10 - 7 = 3.
int64_t CBaseCompetitor::GetTimeCorrection() const {
  const int64_t nSum = GetBonusTimeSum();
  // -INT64_MIN does not exist; the saturated sum stays within one of it.
  return SaturatingAdd(m_nCorrectionManualBonusPenalty, nSum == INT64_MIN ? INT64_MAX : -nSum);
}

double CBaseCompetitor::GetTotalPoints() const { return GetBonusPointsSum() + (m_dCorrectionPoints + m_dPoints); }

// --- names and start time ------------------------------------------------------------------

std::string CBaseCompetitor::GetLastNameForDisplay(int nNameMode) const {
  return nNameMode == 1 || nNameMode == 2 ? ToUpper(m_strLastName) : m_strLastName;
}

std::string CBaseCompetitor::GetDriverName(uint8_t nDriver) const {
  if (nDriver == kNoDriver) return m_strName;
  const std::string strDriver = GetDriver(nDriver);
  if (!strDriver.empty()) return strDriver;
  // A competitor without any drivers goes by its own name; once the list has entries, a gap in it
  // or an index past its end shows the numbered placeholder.
  return m_drivers.empty() ? m_strName : UnnamedDriver(nDriver);
}

std::string CBaseCompetitor::GetDisplayName(int nNameMode, uint8_t nDriver) const {
  if (nDriver != kNoDriver) {
    std::string strDriver = GetDriver(nDriver);
    if (strDriver.empty() && !m_drivers.empty()) strDriver = UnnamedDriver(nDriver);
    // Every mode but 0 puts the whole driver text in upper case, the placeholder included. Without
    // any drivers the text is empty and the competitor's own name is used below.
    if (!strDriver.empty()) return nNameMode != 0 ? ToUpper(strDriver) : strDriver;
  }
  // Mode 1 gives "LAST First" and mode 2 "First LAST"; an empty part is dropped together with the
  // blank. Other modes use the stored name unchanged.
  switch (nNameMode) {
    case 1:
      if (m_strLastName.empty()) return m_strFirstName;
      return m_strFirstName.empty() ? ToUpper(m_strLastName) : ToUpper(m_strLastName) + " " + m_strFirstName;
    case 2:
      if (m_strFirstName.empty()) return ToUpper(m_strLastName);
      return m_strLastName.empty() ? m_strFirstName : m_strFirstName + " " + ToUpper(m_strLastName);
    default: return m_strName;
  }
}

int64_t CBaseCompetitor::GetStartTime(const CBaseRun* pRun) const {
  // Position 0 means that no start position is set. Real positions count from 1, which is why 1 is
  // subtracted below.
  if (!pRun || m_nStartPosition == 0) return kNoTime;
  const uint8_t nType = pRun->GetType();
  if (nType < CBaseRun::kTypeTimeTrial) return kNoTime;
  // With offset 30, interval 60 and position 3 the start is 30 + 60 * 2 = 150 seconds after the
  // run's time. If the run does not have the category, both stay 0 and the start is the run's own
  // time.
  int64_t nOffset = 0, nInterval = 0;
  if (const CBaseCategory* pCategory = pRun->FindCategory(m_nCategory)) {
    nOffset = pCategory->GetStartTimeOffset();
    // For the types above the time trial the interval stays 0, so the competitors of one category
    // share a start time.
    if (nType == CBaseRun::kTypeTimeTrial) nInterval = pCategory->GetCompetitorInterval();
  }
  // Signed seconds throughout: a negative offset starts before the run, never 136 years on.
  // The terms are 32-bit values and a 16-bit position, so the sum cannot overflow.
  const int64_t nSeconds = static_cast<int64_t>(pRun->GetDateTime()) - GetTimeZoneBiasSeconds() + nOffset +
                           nInterval * (static_cast<int64_t>(m_nStartPosition) - 1);
  // Checked in seconds, before multiplying, so that the product stays below kNoTime and a real
  // start time cannot be taken for a missing one.
  if (nSeconds >= kNoTime / kOneSecond || nSeconds <= -(kNoTime / kOneSecond)) return kNoTime;
  return nSeconds * kOneSecond;
}
