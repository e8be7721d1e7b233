// The road of a passing through the decoder list: intake, the hold of passings while their
// decoder is not ready, the passing file's account that recovery goes by, the parked passings
// of resends nobody asked for, and their restore by a client.
#include "decoders/DecoderChannel.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/DecoderList.h"
#include "decoders/state/StateText.h"
#include "foundation/IdText.h"
#include "kernel/Message.h"
#include "model/StoredPassings.h"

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
  // A UTC decoder needs its clock offset too: a run that does not go by UTC times its
  // passings by their RTC time and the offset.
  return decoder.HasPassingsInfo() && decoder.HasClockOffset() && !decoder.IsTimeCheckPending() && !m_bAccountAwaited;
}

void CDecoderList::Intake(const SDecPassRecord& r) {
  // Only a decoder on a port ever gets ready, so only such passings are worth holding.
  const bool bHold = r.nPort != -1;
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
    // Held, not dropped: a decoder of another session, a time base that changed or a power
    // cycle would never send them again, and what a P98 decoder sends is never resent.
    if (bHold) return Hold(r.nDecoderId, r);
    Log("passingignored",
        StateText(pDecoder->HasPassingsInfo()
                      ? "passing received while waiting for sync. Passing id %d on decoder %s"
                      : "passing received while waiting for last passing. Passing id %d on decoder %s",
                  static_cast<int32_t>(r.nPassingId), pDecoder->GetIdText().c_str()),
        100, r.nDecoderId);
    return;
  }
  // Timed far from its arrival, it waits with the decoder's next ones for the decoder's time.
  if (bHold && CheckArrival(*pDecoder, r)) return Hold(r.nDecoderId, r);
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

void CDecoderList::Settle() {
  // The passing file's account of a decoder made since it came.
  for (auto it = m_storedUnknown.begin(); it != m_storedUnknown.end();) {
    if (CDecoder* pDecoder = FindDecoder(it->first)) {
      pDecoder->OnStored(it->second, true);
      it = m_storedUnknown.erase(it);
    } else {
      ++it;
    }
  }
  if (m_bAccountAwaited) return;
  ReleaseReady();
  // Held passings first: what they bring is not asked for again.
  for (CDecoder* p : m_order)
    if (p->IsRecoveryDue() && IsReady(*p)) p->StartDueRecovery();
}

void CDecoderList::AwaitStoredAccount() {
  if (m_bAccountKnown || m_bAccountAwaited) return;
  m_bAccountAwaited = true;
  m_nAccountWaitTicks = 0;
}

void CDecoderList::StopAwaitingAccount() {
  if (!m_bAccountAwaited) return;
  m_bAccountAwaited = false;
  Settle();
}

void CDecoderList::OnStoredPassings(CMessage& message) {
  message.Rewind();
  SStoredPassings stored;
  if (!stored.Read(message)) return Drop(message, "the account of stored passings does not read whole");
  for (auto& [nDecoderId, ids] : stored.decoders) {
    if (CDecoder* pDecoder = FindDecoder(nDecoderId)) {
      pDecoder->OnStored(ids, stored.bWhole);
    } else if (stored.bWhole) {
      m_storedUnknown[nDecoderId] = ids;
    } else {
      m_storedUnknown[nDecoderId].AddAll(ids);
    }
  }
  if (stored.bWhole) {
    // A decoder the file holds nothing of has nothing stored.
    for (CDecoder* p : m_order)
      if (!stored.decoders.count(p->GetId())) p->OnStored(CPassingIdSet(), true);
    for (auto it = m_storedUnknown.begin(); it != m_storedUnknown.end();)
      it = stored.decoders.count(it->first) ? std::next(it) : m_storedUnknown.erase(it);
    m_bAccountKnown = true;
    m_bAccountAwaited = false;
  }
  Settle();
}

void CDecoderList::OnIntakeTick() {
  for (CDecoder* p : m_order) p->TickRecovery();
  if (!m_bAccountAwaited || ++m_nAccountWaitTicks < kAccountWaitTicks) return;
  Log("passingsrecovery",
      StateText("The passing file's account did not come within %u s; recovery goes by Devices.dat", kAccountWaitTicks),
      50);
  StopAwaitingAccount();
}

size_t CDecoderList::GetHeldCount(uint32_t nDecoderId) const {
  auto it = m_held.find(nDecoderId);
  return it == m_held.end() ? 0 : it->second.records.size();
}

void CDecoderList::Take(CDecoder& decoder, const SDecPassRecord& r) {
  auto pPassing = std::make_unique<CDecPassing>(decoder);
  const bool bDeliver = pPassing->Read(r);
  const bool bResent = pPassing->IsResent();
  const uint32_t nPassingId = pPassing->GetPassingId();
  if ((pPassing->GetBits() & CBasePassing::kKindMask) == CDecPassing::kBitsFourthInput) {
    decoder.OnPassingTimes(*pPassing);
    decoder.OnPassing(*pPassing, bResent);
    // Taken: nothing of it is stored, and it is not asked for again.
    decoder.OnDelivered(nPassingId, false);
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
  if (!bDeliver) {
    decoder.OnDelivered(nPassingId, false);
    return;
  }

  const bool bConfirmed = m_bAccountKnown || m_bAccountAwaited;
  if (bResent) {
    // A resend that overlaps what went out live, or was restored, since the decoder connected
    // would reach the clients twice.
    if (decoder.GetDeliveredIds().Contains(nPassingId)) return;
    if (decoder.IsMissing(nPassingId)) {
      // Asked for: it goes where a live one goes, to be stored.
      decoder.OnDelivered(nPassingId, bConfirmed);
      SendPassings({pPassing.get()});
      decoder.CountProgress();
      return;
    }
    // Sent unasked: kept apart until a client restores it.
    auto& parked = m_parked[decoder.GetId()];
    if (parked.count(nPassingId)) return;
    parked.emplace(nPassingId, std::move(pPassing));
    return;
  }
  decoder.OnDelivered(nPassingId, bConfirmed);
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
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder) return;
  Log("passingsrecovered", StateText("recovered passings %u - %u", r.nFirstId, r.nLastId), 100, r.nDecoderId);
  pDecoder->OnResendDone(r.nFirstId, r.nLastId);
  if (GetParkedCount()) SendParkedBatch();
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
    // Not confirmed: a passing sent unasked never counted as missing, and the last id kept
    // in Devices.dat never went past it.
    if (CDecoder* pDecoder = FindDecoder(static_cast<uint32_t>(p->GetDecoderId())))
      pDecoder->OnDelivered(p->GetPassingId(), false);
  }
  SendPassings(passings);
  SendParkedBatch();
}
