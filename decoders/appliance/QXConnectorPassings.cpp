// The appliance's passings and auxiliary events as decoder-data passings: live ones to the
// clients at once, resent ones kept until a client restores them.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXRecord.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

CQXConnector* PassingsSelf(void* pUser) { return static_cast<CQXConnector*>(pUser); }

// Kinds of kept passings, as a client names them when it restores one.
constexpr uint32_t kKindAuxiliary = 0;
constexpr uint32_t kKindTransponder = 1;

// A time difference that fits, else 0.
int64_t OffsetOf(int64_t nLocal, int64_t nUtc) {
  int64_t n = 0;
  return __builtin_sub_overflow(nLocal, nUtc, &n) ? 0 : n;
}

bool IsTransponderPassing(const CQXRecord& record) {
  return (record.Byte(qx::rec::kPassingKind) & 0x0F) == qx::rec::kPassingKindTransponder;
}

bool IsResent(const CQXRecord& record, uint32_t nFlagsAt) { return (record.UInt32(nFlagsAt) & qx::rec::kFlagResent) != 0; }

// The driver information of the event data, read once for a whole array: for each passing the
// records whose period holds the passing's time are applied in the library's order, each to the
// transponder as the earlier ones left it, the last match winning. Live passings take their
// rider by the same rule as resent ones, not the library's current record.
class CDriverTable {
 public:
  CDriverTable(const CQuorixSDK& lib, qx::Handle hEventData) {
    if (!hEventData) return;
    for (qx::SRecord r = lib.qx_driverinfo_get_head(hEventData); r; r = lib.qx_driverinfo_get_next(hEventData)) {
      const CQXRecord record(r);
      const uint32_t nIndex = static_cast<uint32_t>(m_infos.size());
      m_infos.push_back({record.Int64(qx::rec::kDriverFrom), record.Int64(qx::rec::kDriverUntil),
                         record.UInt32(qx::rec::kDriverNumber)});
      m_byTransponder[record.UInt32(qx::rec::kDriverTransponder)].push_back(nIndex);
    }
  }

  uint32_t Apply(uint32_t nTransponder, int64_t nTime) const {
    size_t nAfter = 0;  // records before this one have been passed
    for (;;) {
      auto it = m_byTransponder.find(nTransponder);
      if (it == m_byTransponder.end()) return nTransponder;
      const std::vector<uint32_t>& indexes = it->second;
      auto pos = std::lower_bound(indexes.begin(), indexes.end(), nAfter);
      for (; pos != indexes.end(); ++pos) {
        const SInfo& info = m_infos[*pos];
        if (info.nFrom <= nTime && nTime <= info.nUntil) break;
      }
      if (pos == indexes.end()) return nTransponder;
      nTransponder = m_infos[*pos].nNumber;
      nAfter = *pos + 1;
    }
  }

 private:
  struct SInfo {
    int64_t nFrom;
    int64_t nUntil;
    uint32_t nNumber;
  };
  std::vector<SInfo> m_infos;
  std::unordered_map<uint32_t, std::vector<uint32_t>> m_byTransponder;
};

}  // namespace

// --- transponder passings ------------------------------------------------------------------

void CQXConnector::OnPassingNotice(qx::Handle, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                                   uint32_t nCount, void* pUser) {
  PassingsSelf(pUser)->OnPassings(nKind, pRecords, nRecordSize, pRecords ? nCount : 0);
}

void CQXConnector::MakePassing(const CQXRecord& record, CSDKPassing& passing) {
  namespace r = qx::rec;
  const int64_t nTime = record.Int64(r::kPassingTime);
  const int64_t nOffset = OffsetOf(record.Int64(r::kPassingLocalTime), nTime);
  passing.SetDecoderPassingId(static_cast<int32_t>(record.UInt32(r::kPassingId)));
  passing.SetPassingBits(2);
  passing.SetTransponder(static_cast<int32_t>(record.UInt32(r::kPassingTransponder)));
  passing.SetRtcTime(nTime);
  passing.SetUtcTime(nTime);
  passing.SetOffsetTime(nOffset);
  passing.SetUtcOffsetTime(nOffset);
  passing.SetHits(record.UInt16(r::kPassingHits));
  passing.SetStrength(ScaledLevel(record.Int16(r::kPassingStrength) / 100.0));
  passing.SetLibraryDecoderId(record.UInt32(r::kPassingDecoderId));
  TakeConfiguration(passing);
}

void CQXConnector::OnPassings(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount) {
  if (nKind != qx::kKindFull && nKind != qx::kKindLive) return;
  std::unique_ptr<CDriverTable> pDrivers;
  auto drivers = [&]() -> const CDriverTable& {
    if (!pDrivers) pDrivers = std::make_unique<CDriverTable>(m_lib, m_hEventData);
    return *pDrivers;
  };
  for (uint32_t i = 0; i < nCount; ++i) {
    const CQXRecord record = CQXRecord::InArray(pRecords, nRecordSize, i);
    if (!IsTransponderPassing(record)) continue;
    CSDKPassing passing;
    MakePassing(record, passing);
    const bool bKept = nKind == qx::kKindFull || IsResent(record, qx::rec::kPassingFlags);
    if (!bKept && !m_configured.Lookup(passing.GetLibraryDecoderId())) continue;
    // One rule for every road, the rider of the passing's own time: a passing the clients got
    // live comes back with the day the appliance resends (after a restart, say) and must be
    // known again by its transponder, or it is filed twice.
    passing.SetTransponder(static_cast<int32_t>(
        drivers().Apply(static_cast<uint32_t>(passing.GetTransponder()), passing.GetUtcTime())));
    if (bKept) {
      // Kept whatever its decoder: one configured later brings it to the clients.
      if (Store(m_passings, kKindTransponder, passing)) m_bBatchChanged = true;
      continue;
    }
    SendLive(kKindTransponder, passing);
  }
  if (nKind == qx::kKindFull) {
    m_bInitialLoaded = true;
    // The whole batch goes at the next tick, once for every array of the day.
    m_bBatchChanged = true;
  }
}

// --- auxiliary events ----------------------------------------------------------------------

void CQXConnector::OnAuxNotice(qx::Handle, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                               uint32_t nCount, void* pUser) {
  PassingsSelf(pUser)->OnAuxEvents(nKind, pRecords, nRecordSize, pRecords ? nCount : 0);
}

bool CQXConnector::MakeAuxPassing(const CQXRecord& record, const CSDKDecoder& configured, CSDKPassing& passing) {
  namespace r = qx::rec;
  const int64_t nTime = record.Int64(r::kAuxTime);
  const int64_t nOffset = OffsetOf(record.Int64(r::kAuxLocalTime), nTime);
  passing.SetDecoderPassingId(static_cast<int32_t>(record.UInt32(r::kAuxId)));
  passing.SetPassingBits(2);
  passing.SetRtcTime(nTime);
  passing.SetUtcTime(nTime);
  passing.SetOffsetTime(nOffset);
  passing.SetUtcOffsetTime(nOffset);
  passing.SetDecoderId(static_cast<int32_t>(configured.GetConfiguredId()));
  passing.SetTimelineId(configured.GetFirstTimelineId());
  passing.SetLibraryDecoderId(configured.GetConfiguredId());
  passing.SetTransponder(0);
  const int32_t nInput = static_cast<int32_t>(record.UInt32(r::kAuxFlags) & 0xFF) + 1;
  if (nInput == configured.GetPhotocell1Input()) {
    passing.SetBits(4);
  } else if (nInput == configured.GetPhotocell2Input()) {
    passing.SetBits(8);
  } else if (nInput == configured.GetStartPulseInput()) {
    passing.SetBits(16);
    passing.SetPassingBits(1);
    passing.SetCalculatedBits(1);
  } else {
    return false;
  }
  return true;
}

void CQXConnector::OnAuxEvents(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount) {
  if (nKind != qx::kKindFull && nKind != qx::kKindLive) return;
  for (uint32_t i = 0; i < nCount; ++i) {
    const CQXRecord record = CQXRecord::InArray(pRecords, nRecordSize, i);
    const CSDKDecoder* pConfigured = FindConfiguredByLibraryId(record.Int64(qx::rec::kAuxDecoderId));
    if (!pConfigured || !pConfigured->HasInputs()) continue;
    CSDKPassing passing;
    // A resent event takes the input step too, or it would come back as a transponder passing.
    if (!MakeAuxPassing(record, *pConfigured, passing)) continue;
    if (nKind == qx::kKindFull || IsResent(record, qx::rec::kAuxFlags)) {
      if (Store(m_auxPassings, kKindAuxiliary, passing)) m_bBatchChanged = true;
      continue;
    }
    SendLive(kKindAuxiliary, passing);
  }
  if (nKind == qx::kKindFull) {
    m_bInitialLoaded = true;
    m_bBatchChanged = true;
  }
}

// --- kept passings -------------------------------------------------------------------------

bool CQXConnector::Store(CObjectMap<uint32_t, CSDKPassing>& map, uint32_t nKind, const CSDKPassing& passing) {
  if (WasDelivered(nKind, passing)) return false;
  const uint32_t nId = static_cast<uint32_t>(passing.GetDecoderPassingId());
  CSDKPassing* pKept = map.Lookup(nId);
  if (!pKept) {
    pKept = new CSDKPassing;
    map.SetAt(nId, pKept);
  }
  *pKept = passing;
  return true;
}

void CQXConnector::SendLive(uint32_t nKind, CSDKPassing& passing) {
  CMessage message(MSG_DEC_PASSINGS, 0, 0, 0);
  message.WriteUInt(0xFFFFFFFF);
  message.WriteUInt(1);
  passing.Serialize(message, false);
  Send(message);
  RememberDelivered(nKind, passing);
}

void CQXConnector::TakeConfiguration(CSDKPassing& passing) {
  const CSDKDecoder* pConfigured = m_configured.Lookup(passing.GetLibraryDecoderId());
  if (!pConfigured) return;
  passing.SetDecoderId(static_cast<int32_t>(pConfigured->GetConfiguredId()));
  passing.SetTimelineId(pConfigured->GetFirstTimelineId());
}

void CQXConnector::WriteStoredPassings(CZBBuffer& buffer) {
  const uint32_t nCountAt = buffer.GetPosition();
  buffer.WriteUInt(0);
  uint32_t nCount = 0;
  for (CObjectMap<uint32_t, CSDKPassing>* pMap : {&m_passings, &m_auxPassings}) {
    for (const auto& [nId, pPassing] : *pMap) {
      if (!m_configured.Lookup(pPassing->GetLibraryDecoderId())) continue;
      // Kept before its decoder was set up, it carries the decoder's settings only now.
      TakeConfiguration(*pPassing);
      pPassing->Serialize(buffer, false);
      ++nCount;
    }
  }
  const uint32_t nEnd = buffer.GetPosition();
  buffer.Seek(nCountAt);
  buffer.WriteUInt(nCount);
  buffer.Seek(nEnd);
}

void CQXConnector::SendStoredPassings() {
  CMessage message(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  WriteStoredPassings(message);
  Send(message);
  m_bBatchChanged = false;
}

void CQXConnector::RestorePassings(CMessage& request) {
  const uint32_t nCount = request.GetUInt();
  if (request.IsFailed() || nCount > request.GetRemaining() / 8) return Drop(request, "the count does not fit");
  CMessage message(MSG_DEC_PASSINGS, 0, 0, 0);
  message.WriteUInt(0xFFFFFFFF);
  const uint32_t nCountAt = message.GetPosition();
  message.WriteUInt(0);
  uint32_t nFound = 0;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nKind = request.GetUInt() != 0 ? kKindTransponder : kKindAuxiliary;
    const uint32_t nId = request.GetUInt();
    CObjectMap<uint32_t, CSDKPassing>& map = nKind == kKindTransponder ? m_passings : m_auxPassings;
    CSDKPassing* pPassing = map.Lookup(nId);
    if (!pPassing) continue;
    TakeConfiguration(*pPassing);
    pPassing->Serialize(message, false);
    RememberDelivered(nKind, *pPassing);
    map.Remove(nId);
    delete pPassing;
    ++nFound;
  }
  const uint32_t nEnd = message.GetPosition();
  message.Seek(nCountAt);
  message.WriteUInt(nFound);
  message.Seek(nEnd);
  Send(message);
  SendStoredPassings();
}

void CQXConnector::DeletePassings() {
  m_passings.DeleteAll();
  m_auxPassings.DeleteAll();
}

// --- passings the clients have -------------------------------------------------------------

namespace {
uint64_t DeliveredKey(uint32_t nKind, const CSDKPassing& passing) {
  return (static_cast<uint64_t>(nKind) << 32) | static_cast<uint32_t>(passing.GetDecoderPassingId());
}
}  // namespace

void CQXConnector::RememberDelivered(uint32_t nKind, const CSDKPassing& passing) {
  if (m_strDeliveredHost != m_strHostIp) {
    // Another appliance numbers its passings its own way.
    m_delivered.clear();
    m_strDeliveredHost = m_strHostIp;
    m_nNewestDelivered = INT64_MIN;
  }
  m_delivered[DeliveredKey(nKind, passing)] = passing.GetUtcTime();
  m_nNewestDelivered = std::max(m_nNewestDelivered, passing.GetUtcTime());
}

bool CQXConnector::WasDelivered(uint32_t nKind, const CSDKPassing& passing) const {
  if (m_strDeliveredHost != m_strHostIp) return false;
  auto it = m_delivered.find(DeliveredKey(nKind, passing));
  return it != m_delivered.end() && it->second == passing.GetUtcTime();
}

void CQXConnector::ForgetOldDelivered() {
  int64_t nOldest = 0;
  if (m_delivered.empty() || __builtin_sub_overflow(m_nNewestDelivered, kDeliveredSpan, &nOldest)) return;
  for (auto it = m_delivered.begin(); it != m_delivered.end();)
    it = it->second < nOldest ? m_delivered.erase(it) : std::next(it);
}
