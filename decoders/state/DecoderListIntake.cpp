// The road of a passing through the decoder list: intake, the hold of passings that cannot be
// fetched again, the parked passings of resends, and their restore by a client.
#include "decoders/DecoderChannel.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/DecoderList.h"
#include "decoders/state/StateText.h"
#include "foundation/IdText.h"
#include "kernel/Message.h"

void CDecoderList::OnPassing(CMessage& message) {
  SDecPassRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the passing record does not read whole");
  Intake(r);
}

void CDecoderList::OnPassingShort(CMessage& message) {
  SDecPassRecordShort r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the short passing record does not read whole");
  Intake(CDecPassing::FromShort(r));
}

bool CDecoderList::IsReady(const CDecoder& decoder) const {
  return decoder.HasPassingsInfo() && (decoder.IsUtc() || decoder.HasClockOffset());
}

void CDecoderList::Intake(const SDecPassRecord& r) {
  // A decoder that cannot resend numbers every passing 0: what is dropped here is lost. Only
  // a decoder on a port ever gets ready, so only such passings are worth holding.
  const bool bHold = r.nPassingId == 0 && r.nPort != -1;
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder) {
    if (!bHold) return;
    if (!m_held.count(r.nDecoderId)) {
      size_t nUnknown = 0;
      for (const auto& [nId, hold] : m_held)
        if (!FindDecoder(nId)) ++nUnknown;
      if (nUnknown >= kMaxHeldUnknownDecoders) return;
      SendVersionRequest(r.nPort, r.nDecoderId);
    }
    Hold(r.nDecoderId, r);
    return;
  }
  if (!AcceptRecord(*pDecoder, r.nPort, MSG_DEC_PASS_RECORD)) return;
  if (!IsReady(*pDecoder)) {
    if (bHold) return Hold(r.nDecoderId, r);
    Log("passingignored",
        StateText(pDecoder->HasPassingsInfo()
                      ? "passing received while waiting for sync. Passing id %d on decoder %s"
                      : "passing received while waiting for last passing. Passing id %d on decoder %s",
                  static_cast<int32_t>(r.nPassingId), pDecoder->GetIdText().c_str()),
        100, r.nDecoderId);
    return;
  }
  // Passings held before this one go first.
  ReleaseReady();
  Take(*pDecoder, r);
}

void CDecoderList::Hold(uint32_t nDecoderId, const SDecPassRecord& record) {
  SHold& hold = m_held[nDecoderId];
  if (hold.records.size() < kMaxHeldPassings) {
    hold.records.push_back(record);
    return;
  }
  if (hold.nDropped++ == 0) {
    char sz[32];
    Log("passingignored",
        StateText("Passings of decoder %s beyond %zu held while it waits for its passings info or its time are dropped",
                  FormatDecoderId(sz, sizeof sz, nDecoderId, true), kMaxHeldPassings),
        60, nDecoderId);
  }
}

void CDecoderList::ReleaseReady() {
  for (auto it = m_held.begin(); it != m_held.end();) {
    CDecoder* pDecoder = FindDecoder(it->first);
    if (!pDecoder || !IsReady(*pDecoder)) {
      ++it;
      continue;
    }
    SHold hold = std::move(it->second);
    it = m_held.erase(it);
    if (hold.nDropped) {
      Log("passingignored",
          StateText("%llu passings of decoder %s were dropped while it was not ready",
                    static_cast<unsigned long long>(hold.nDropped), pDecoder->GetIdText().c_str()),
          60, pDecoder->GetId());
    }
    for (const SDecPassRecord& r : hold.records) Take(*pDecoder, r);
  }
}

size_t CDecoderList::GetHeldCount(uint32_t nDecoderId) const {
  auto it = m_held.find(nDecoderId);
  return it == m_held.end() ? 0 : it->second.records.size();
}

void CDecoderList::Take(CDecoder& decoder, const SDecPassRecord& r) {
  auto pPassing = std::make_unique<CDecPassing>(decoder);
  const bool bDeliver = pPassing->Read(r);
  const bool bResent = pPassing->IsResent();
  if ((pPassing->GetBits() & CBasePassing::kKindMask) == CDecPassing::kBitsFourthInput) {
    decoder.OnPassingTimes(*pPassing);
    decoder.OnPassing(*pPassing, bResent);
    return;
  }
  pPassing->SetDecoderId(static_cast<int32_t>(decoder.GetId()));
  pPassing->SetNoise(decoder.GetNoise());
  pPassing->SetTimelineId(pPassing->GetLoopId() == 3 && decoder.GetFirstTimelineId() != -1
                              ? decoder.GetFirstTimelineId()
                              : decoder.GetTimelineId());
  if (decoder.IsUtc()) pPassing->SetUtcOffsetTime(static_cast<int64_t>(m_nUtcOffset) * kOneSecond);
  pPassing->SetOffsetTime(decoder.GetClockOffset());
  decoder.OnPassing(*pPassing, bResent);
  if (!bDeliver) return;

  const uint32_t nPassingId = pPassing->GetPassingId();
  if (bResent) {
    // A resend that overlaps what went out live, or was restored, since the decoder connected
    // would reach the clients twice.
    if (decoder.GetDeliveredIds().Contains(nPassingId)) return;
    auto& parked = m_parked[decoder.GetId()];
    if (parked.count(nPassingId)) return;
    parked.emplace(nPassingId, std::move(pPassing));
    decoder.CountProgress();
    return;
  }
  decoder.GetDeliveredIds().Add(nPassingId);
  SendPassings({pPassing.get()});
}

void CDecoderList::SendPassings(const std::vector<const CDecPassing*>& passings) const {
  CMessage message(MSG_DEC_PASSINGS, 0, 0, 0);
  message.WriteUInt(0xFFFFFFFF);
  message.WriteUInt(static_cast<uint32_t>(passings.size()));
  for (const CDecPassing* p : passings) const_cast<CDecPassing*>(p)->Serialize(message, false);
  SendToClients(message);
}

void CDecoderList::OnResendDone(CMessage& message) {
  SDecResendRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the resend record does not read whole");
  if (!FindDecoder(r.nDecoderId)) return;
  Log("passingsrecovered", StateText("recovered passings %u - %u", r.nFirstId, r.nLastId), 100, r.nDecoderId);
  SendParkedBatch();
}

size_t CDecoderList::GetParkedCount() const {
  size_t n = 0;
  for (const auto& [nId, parked] : m_parked) n += parked.size();
  return n;
}

void CDecoderList::WriteParkedPassings(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(GetParkedCount()));
  for (const auto& [nDecoderId, parked] : m_parked)
    for (const auto& [nPassingId, pPassing] : parked) pPassing->Serialize(buffer, false);
}

void CDecoderList::SendParkedBatch() const {
  CMessage message(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  WriteParkedPassings(message);
  SendToClients(message);
}

void CDecoderList::RestorePassings(CMessage& request) {
  request.Rewind();
  request.ClearFailed();
  const uint32_t nCount = request.GetUInt();
  if (request.IsFailed() || nCount > request.GetRemaining() / 8)
    return Drop(request, "the restore request's count is larger than its pairs");
  std::vector<std::unique_ptr<CDecPassing>> taken;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nFirst = request.GetUInt();
    const uint32_t nPassingId = request.GetUInt();
    if (FindDecoder(nFirst)) {
      auto itDecoder = m_parked.find(nFirst);
      if (itDecoder == m_parked.end()) continue;
      auto it = itDecoder->second.find(nPassingId);
      if (it == itDecoder->second.end()) continue;
      taken.push_back(std::move(it->second));
      itDecoder->second.erase(it);
      continue;
    }
    // A module-side client names the passing by its kind instead of its decoder.
    std::map<uint32_t, std::unique_ptr<CDecPassing>>* pMatchMap = nullptr;
    int nMatches = 0;
    for (auto& [nDecoderId, parked] : m_parked) {
      auto it = parked.find(nPassingId);
      if (it == parked.end() || it->second->GetRestoreKind() != nFirst) continue;
      ++nMatches;
      pMatchMap = &parked;
    }
    if (nMatches != 1) continue;
    auto it = pMatchMap->find(nPassingId);
    taken.push_back(std::move(it->second));
    pMatchMap->erase(it);
  }
  Log("manualpassingrestore", StateText("Manually restored passings: %u", nCount), 100);
  std::vector<const CDecPassing*> passings;
  for (const auto& p : taken) {
    passings.push_back(p.get());
    if (CDecoder* pDecoder = FindDecoder(static_cast<uint32_t>(p->GetDecoderId())))
      pDecoder->GetDeliveredIds().Add(p->GetPassingId());
  }
  SendPassings(passings);
  SendParkedBatch();
}
