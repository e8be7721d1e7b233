#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectMap.h"
#include "foundation/ZBObject.h"

class CXMLDocument;

// One prime (an intermediate prize) of a category. The model only stores, copies and
// serialises its four values; the consoles and the results give them their meaning.
class CBasePrime : public CZBObject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 28;

  CBasePrime();
  CBasePrime(const CBasePrime&) = delete;
  ~CBasePrime() override;
  // Id, name and the four values.
  CBasePrime& operator=(const CBasePrime& other);

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  virtual void SerializeXml(CXMLDocument&, bool) {}
  virtual std::string ToText() const { return std::string(); }

  // The second value comes before the first in the binary form.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Text(m_strName);
    io.UInt(m_nSecondValue);
    io.Int64(m_nFirstValue);
    io.UInt(m_nThirdValue);
    io.UInt(m_nFourthValue);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  int64_t GetFirstValue() const { return m_nFirstValue; }
  uint32_t GetSecondValue() const { return m_nSecondValue; }
  uint32_t GetThirdValue() const { return m_nThirdValue; }
  uint32_t GetFourthValue() const { return m_nFourthValue; }
  void SetValues(int64_t nFirst, uint32_t nSecond, uint32_t nThird, uint32_t nFourth) {
    m_nFirstValue = nFirst;
    m_nSecondValue = nSecond;
    m_nThirdValue = nThird;
    m_nFourthValue = nFourth;
  }

 protected:
  int32_t m_nId = 0;
  std::string m_strName = "New Prime";
  int64_t m_nFirstValue = 0;
  uint32_t m_nSecondValue = 1;
  uint32_t m_nThirdValue = 0;
  uint32_t m_nFourthValue = 0;
};

// A competitor category of an event, run or merge: its texts, image, the finish rule of its
// races (finish method, distance in laps, race time) as the current setting and once per run
// type that has one, the start offset and interval of time trials, the first competitor
// number, and its primes, which it owns.
class CBaseCategory : public CZBObject {
 public:
  using IdType = int32_t;
  // Bytes of the binary form with empty texts and no primes, id included.
  static constexpr uint32_t kMinBinarySize = 89;

  enum : uint8_t {
    kFinishNone = 0,
    kFinishTime = 1,
    kFinishLaps = 2,
    kFinishTimeAndLaps = 3,
    kFinishTimeOrLaps = 4,
    kFinishIndividualOnLaps = 5,
    kFinishIndividualOnTime = 6
  };
  static constexpr uint16_t kNoDistance = 0xFFFF;

  // The finish rule of one run type.
  struct SRule {
    uint8_t nFinishMethod = kFinishNone;
    uint16_t nRaceDistance = kNoDistance;
    int64_t nRaceTime = 0x7FFFFFFFFFFFFFFFll;

    template <class IO>
    void Transfer(IO& io) {
      io.Byte(nFinishMethod);
      io.UShort(nRaceDistance);
      io.Int64(nRaceTime);
    }
  };

  CBaseCategory();
  CBaseCategory(const CBaseCategory&) = delete;
  ~CBaseCategory() override;
  // Copies every field; each of the other's primes replaces (or adds) the prime of its id,
  // and primes under ids the other does not have stay.
  CBaseCategory& operator=(const CBaseCategory& other);
  // Every field but id and parentid; then the primes are deleted.
  void CopyFields(const CBaseCategory& other);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  // The fields, then an i32 prime count and each prime's binary form (id first) in id order.
  // Reading decodes the whole record before it changes anything. A count of 0 deletes every
  // prime; otherwise the primes read update those of their ids or are added, and the others
  // stay.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  // Attributes of the document's current element; the primes are not part of it.
  virtual void SerializeXml(CXMLDocument& document, bool bLoad);
  // One tab-separated line: ids, texts, the five rules, the three start values, CR LF.
  virtual std::string ToText() const;

  // The members after the id, primes excluded.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Int(m_nParentId);
    io.Byte(m_nFlags);
    io.Text(m_strName);
    io.Text(m_strDescription);
    io.Byte(m_nImage);
    m_current.Transfer(io);
    m_rules[kPractice].Transfer(io);
    m_rules[kRace].Transfer(io);
    io.Int(m_nStartTimeOffset);
    io.Int(m_nCompetitorInterval);
    io.Int(m_nFirstCompetitorNumber);
    m_rules[kTimeTrial].Transfer(io);
    m_rules[kHandicap].Transfer(io);
  }

  // The attribute gets the code's name; "none" for any code outside 1 to 6.
  static void WriteFinishMethod(CXMLDocument& document, uint8_t nCode, const char* pszAttribute);
  // The code whose name equals the attribute's value exactly; 0 for an absent, empty or
  // unknown value.
  static uint8_t ReadFinishMethod(const CXMLDocument& document, const char* pszAttribute);

  // The current value, and for run types 0, 2, 3 and 4 also that type's rule; other types
  // change only the current one.
  void SetFinishMethod(uint8_t nValue, uint8_t nRunType);
  void SetRaceDistance(uint16_t nValue, uint8_t nRunType);
  void SetRaceTime(int64_t nValue, uint8_t nRunType);

  uint8_t GetFinishMethod() const { return m_current.nFinishMethod; }
  uint16_t GetRaceDistance() const { return m_current.nRaceDistance; }
  int64_t GetRaceTime() const { return m_current.nRaceTime; }
  uint8_t GetPracticeFinishMethod() const { return m_rules[kPractice].nFinishMethod; }
  uint16_t GetPracticeRaceDistance() const { return m_rules[kPractice].nRaceDistance; }
  int64_t GetPracticeRaceTime() const { return m_rules[kPractice].nRaceTime; }
  uint8_t GetRaceFinishMethod() const { return m_rules[kRace].nFinishMethod; }
  uint16_t GetRaceRaceDistance() const { return m_rules[kRace].nRaceDistance; }
  int64_t GetRaceRaceTime() const { return m_rules[kRace].nRaceTime; }
  uint8_t GetTimeTrialFinishMethod() const { return m_rules[kTimeTrial].nFinishMethod; }
  uint16_t GetTimeTrialRaceDistance() const { return m_rules[kTimeTrial].nRaceDistance; }
  int64_t GetTimeTrialRaceTime() const { return m_rules[kTimeTrial].nRaceTime; }
  uint8_t GetHandicapFinishMethod() const { return m_rules[kHandicap].nFinishMethod; }
  uint16_t GetHandicapRaceDistance() const { return m_rules[kHandicap].nRaceDistance; }
  int64_t GetHandicapRaceTime() const { return m_rules[kHandicap].nRaceTime; }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  int32_t GetParentId() const { return m_nParentId; }
  void SetParentId(int32_t nId) { m_nParentId = nId; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetDescription() const { return m_strDescription; }
  void SetDescription(const std::string& s) { m_strDescription = s; }
  uint8_t GetImage() const { return m_nImage; }
  void SetImage(uint8_t n) { m_nImage = n; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t n) { m_nFlags = n; }
  // Seconds.
  int32_t GetStartTimeOffset() const { return m_nStartTimeOffset; }
  void SetStartTimeOffset(int32_t n) { m_nStartTimeOffset = n; }
  int32_t GetCompetitorInterval() const { return m_nCompetitorInterval; }
  void SetCompetitorInterval(int32_t n) { m_nCompetitorInterval = n; }
  int32_t GetFirstCompetitorNumber() const { return m_nFirstCompetitorNumber; }
  void SetFirstCompetitorNumber(int32_t n) { m_nFirstCompetitorNumber = n; }

  // The primes by id, owned by the category.
  const CObjectMap<uint32_t, CBasePrime>& GetPrimes() const { return m_primes; }
  CBasePrime* FindPrime(int32_t nId) const { return m_primes.Lookup(static_cast<uint32_t>(nId)); }
  // A new prime (the prime defaults) stored under the id, in place of a prime of that id.
  CBasePrime* AddPrime(int32_t nId);
  void DeletePrimes() { m_primes.DeleteAll(); }

 protected:
  // Indexes of the per-type rules.
  enum { kPractice = 0, kRace = 1, kTimeTrial = 2, kHandicap = 3, kRuleCount = 4 };
  // The rule of a run type; null for types without one (qualify and unknown types).
  SRule* RuleOfRunType(uint8_t nRunType);
  void CopyRuleFields(const CBaseCategory& other);

  int32_t m_nId = -1;
  int32_t m_nParentId = -1;
  std::string m_strName;
  std::string m_strDescription;
  uint8_t m_nImage = 255;
  uint8_t m_nFlags = 0;
  SRule m_current;
  SRule m_rules[kRuleCount];
  int32_t m_nStartTimeOffset = 0;
  int32_t m_nCompetitorInterval = 60;
  int32_t m_nFirstCompetitorNumber = 1;
  CObjectMap<uint32_t, CBasePrime> m_primes;
};
