// The road of a passing through the decoder list: intake, the hold of passings while their
// decoder is not ready, the passing file's account that recovery goes by, the parked passings
// of resends nobody asked for, and their restore by a client.
#include <algorithm>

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
  return decoder.HasPassingsInfo() && decoder.HasClockOffset() && !decoder.IsTimeCheckPending() && !m_bAccountAwaited &&
         !m_unwritten.count(decoder.GetId());
}

void CDecoderList::Intake(const SDecPassRecord& r) {
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  // Only a decoder on a port ever gets ready, so only such passings are worth holding.
  const bool bHold = r.nPort != -1;
  if (!pDecoder) {
    if (bHold) HoldUnknown(r);
    return;
  }
  if (!AcceptRecord(*pDecoder, r.nPort, MSG_DEC_PASS_RECORD)) return;
  // The first live passing seen of a decoder the server keeps no last id of is on disk before
  // anything of it is taken: whatever happens from here on, it is fetched from there. While the
  // write is due, the decoder is not ready.
  if (!(r.nFlags & CDecPassing::kFlagResent) && pDecoder->NoteSeen(r.nPassingId)) NoteFirstSeen(*pDecoder);
  if (!IsReady(*pDecoder)) {
    // Held, not dropped: a decoder of another session, a time base that changed or a power
    // cycle would never send them again, and what a P98 decoder sends is never resent.
    if (bHold) return Hold(*pDecoder, r);
    return Ignore(*pDecoder, r);
  }
  // Timed far from its arrival, it waits with the decoder's next ones for the decoder's time.
  if (bHold && CheckArrival(*pDecoder, r)) return Hold(*pDecoder, r);
  // Passings held before this one go first.
  Release(*pDecoder);
  Take(*pDecoder, r);
}

void CDecoderList::Ignore(const CDecoder& decoder, const SDecPassRecord& record) {
  const bool bSync = decoder.HasPassingsInfo();
  SIgnored& ignored = m_ignored[decoder.GetId()];
  if (ignored.nToldAt == kNoTime) {
    Log("passingignored",
        StateText(bSync ? "passing received while waiting for sync. Passing id %d on decoder %s"
                        : "passing received while waiting for last passing. Passing id %d on decoder %s",
                  static_cast<int32_t>(record.nPassingId), decoder.GetIdText().c_str()),
        100, decoder.GetId());
    ignored.nToldAt = m_host.GetMonotonicMicros();
    return;
  }
  if (ignored.nCount++ == 0) ignored.nFirstId = ignored.nLastId = record.nPassingId;
  ignored.nFirstId = std::min(ignored.nFirstId, record.nPassingId);
  ignored.nLastId = std::max(ignored.nLastId, record.nPassingId);
  ignored.bSync = bSync;
}

void CDecoderList::TellIgnored() {
  const int64_t nNow = m_host.GetMonotonicMicros();
  for (auto it = m_ignored.begin(); it != m_ignored.end();) {
    SIgnored& ignored = it->second;
    if (nNow - ignored.nToldAt < kIgnoredLogPeriod) {
      ++it;
      continue;
    }
    // A quiet minute: the next one is told at once again.
    if (ignored.nCount == 0) {
      it = m_ignored.erase(it);
      continue;
    }
    char sz[32];
    Log("passingignored",
        StateText("%llu more passings (%u - %u) received while waiting for %s on decoder %s in the last minute",
                  static_cast<unsigned long long>(ignored.nCount), ignored.nFirstId, ignored.nLastId,
                  ignored.bSync ? "sync" : "last passing", FormatDecoderId(sz, sizeof sz, it->first, true)),
        100, it->first);
    ignored.nCount = 0;
    ignored.nToldAt = nNow;
    ++it;
  }
}

void CDecoderList::Hold(CDecoder& decoder, const SDecPassRecord& record) {
  DropReplacedHold(m_held, decoder.GetId(), record.nPort);
  // One entry per known decoder at most: bounded with the list.
  SHold& hold = m_held[decoder.GetId()];
  AddToHold(hold, record, &decoder);
  if (decoder.HasPassingsInfo() && !decoder.HasClockOffset()) TellWaitingForTime(hold, decoder, record.nPassingId);
}

void CDecoderList::TellWaitingForTime(SHold& hold, const CDecoder& decoder, uint32_t nPassingId) {
  if (hold.nTimeToldAt != kNoTime) {
    ++hold.nTimeWaited;
    return;
  }
  hold.nTimeToldAt = m_host.GetMonotonicMicros();
  Log("passingsheld",
      StateText("Passings of decoder %s are held until it answers a time request (from passing id %u)",
                decoder.GetIdText().c_str(), nPassingId),
      60, decoder.GetId());
}

void CDecoderList::TellStillWaitingForTime() {
  const int64_t nNow = m_host.GetMonotonicMicros();
  for (auto& [nDecoderId, hold] : m_held) {
    if (hold.nTimeToldAt == kNoTime || nNow - hold.nTimeToldAt < kIgnoredLogPeriod) continue;
    const CDecoder* pDecoder = FindDecoder(nDecoderId);
    if (!pDecoder || pDecoder->HasClockOffset() || hold.nTimeWaited == 0) continue;
    Log("passingsheld",
        StateText("%zu passings of decoder %s are held until it answers a time request (%llu in the last minute)",
                  hold.records.size() + static_cast<size_t>(hold.nRefused), pDecoder->GetIdText().c_str(),
                  static_cast<unsigned long long>(hold.nTimeWaited)),
        60, nDecoderId);
    hold.nTimeWaited = 0;
    hold.nTimeToldAt = nNow;
  }
}

void CDecoderList::HoldUnknown(const SDecPassRecord& record) {
  DropReplacedHold(m_heldUnknown, record.nDecoderId, record.nPort);
  auto it = m_heldUnknown.find(record.nDecoderId);
  if (it == m_heldUnknown.end()) {
    // One whose ids are noted already stays so: its first passing seen is there.
    if (m_heldUnknown.size() >= kMaxHeldUnknownDecoders || m_seenUnknown.count(record.nDecoderId))
      return NoteUnknown(record);
    SendVersionRequest(record.nPort, record.nDecoderId);
    it = m_heldUnknown.emplace(record.nDecoderId, SHold()).first;
  }
  AddToHold(it->second, record, nullptr);
}

void CDecoderList::NoteUnknown(const SDecPassRecord& record) {
  auto it = m_seenUnknown.find(record.nDecoderId);
  // What another connection sent in its name is not the decoder's: it starts again here.
  if (it != m_seenUnknown.end() && it->second.nPort != record.nPort) {
    EraseSeenUnknown(record.nDecoderId);
    it = m_seenUnknown.end();
  }
  if (it == m_seenUnknown.end()) {
    const bool bListen = record.nPort < -1;
    const auto itCount = bListen ? m_seenUnknownOnConnection.find(record.nPort) : m_seenUnknownOnConnection.end();
    const bool bConnectionFull = itCount != m_seenUnknownOnConnection.end() && itCount->second >= m_nMaxPerConnection;
    if (bConnectionFull || m_seenUnknown.size() >= m_nMaxDecoders) {
      if (m_seenUnknownLimitLogged.insert(bConnectionFull ? record.nPort : -1).second) {
        char sz[32];
        FormatDecoderId(sz, sizeof sz, record.nDecoderId, true);
        m_host.LogFrom(
            m_host.GetPortPeerAddress(record.nPort), "passingignored",
            bConnectionFull
                ? StateText("Passings of decoder %s, not yet known, are ignored: %u decoders not yet known wait on "
                            "connection %d already",
                            sz, m_nMaxPerConnection, record.nPort)
                : StateText("Passings of decoder %s, not yet known, are ignored: %u decoders not yet known wait "
                            "already",
                            sz, m_nMaxDecoders),
            60, record.nDecoderId);
      }
      return;
    }
    SendVersionRequest(record.nPort, record.nDecoderId);
    it = m_seenUnknown.emplace(record.nDecoderId, SSeenUnknown()).first;
    it->second.nPort = record.nPort;
    it->second.nAddress = m_host.GetPortPeerAddress(record.nPort);
    if (bListen) ++m_seenUnknownOnConnection[record.nPort];
  }
  SSeenUnknown& seen = it->second;
  seen.nIdleTicks = 0;
  if (record.nPassingId == 0 || record.nPassingId == CDecoder::kNoPassingId) return;
  if (seen.nFirstLiveId == 0 && !(record.nFlags & CDecPassing::kFlagResent)) seen.nFirstLiveId = record.nPassingId;
  seen.nFirstId = std::min(seen.nFirstId, record.nPassingId);
  seen.nLastId = std::max(seen.nLastId, record.nPassingId);
}

void CDecoderList::EraseSeenUnknown(uint32_t nDecoderId) {
  auto it = m_seenUnknown.find(nDecoderId);
  if (it == m_seenUnknown.end()) return;
  const int32_t nPort = it->second.nPort;
  m_seenUnknown.erase(it);
  // The bound of all is said again only once it was wholly free.
  if (m_seenUnknown.empty()) m_seenUnknownLimitLogged.erase(-1);
  auto itCount = m_seenUnknownOnConnection.find(nPort);
  if (itCount != m_seenUnknownOnConnection.end() && --itCount->second == 0) m_seenUnknownOnConnection.erase(itCount);
}

void CDecoderList::LetGoSeenUnknown() {
  std::vector<uint32_t> gone;
  for (auto& [nDecoderId, seen] : m_seenUnknown)
    if (++seen.nIdleTicks >= m_nLostAfterTicks) gone.push_back(nDecoderId);
  for (uint32_t nDecoderId : gone) {
    const SSeenUnknown seen = m_seenUnknown.at(nDecoderId);
    EraseSeenUnknown(nDecoderId);
    char sz[32];
    const std::string strRange =
        seen.nFirstId <= seen.nLastId ? StateText("%u - %u", seen.nFirstId, seen.nLastId) : std::string("without ids");
    m_host.LogFrom(
        seen.nAddress, "passingsletgo",
        StateText("The passings (%s) seen of decoder %s are forgotten: it never answered its version request",
                  strRange.c_str(), FormatDecoderId(sz, sizeof sz, nDecoderId, true)),
        60, nDecoderId);
  }
}

void CDecoderList::AddToHold(SHold& hold, const SDecPassRecord& record, CDecoder* pDecoder) {
  hold.nIdleTicks = 0;
  hold.nPort = record.nPort;
  CDecoder::AddBounded(hold.noted, record.nPassingId, record.nPassingId);
  if (pDecoder) pDecoder->NoteUntaken(record.nPassingId);
  if (record.nPassingId != 0) {
    hold.nFirstId = std::min(hold.nFirstId, record.nPassingId);
    hold.nLastId = std::max(hold.nLastId, record.nPassingId);
  }
  if (hold.records.size() < kMaxHeldPassings && m_nHeldCount < kMaxHeldAll) {
    hold.records.push_back(record);
    ++m_nHeldCount;
    return;
  }
  // Refused here, so that a connection that floods the hold takes nothing from another's.
  if (hold.nRefused++ == 0) {
    char sz[32];
    Log("passingignored",
        StateText("Passings of decoder %s beyond %zu held for it (%zu for all decoders) while it is not ready are "
                  "refused; they are fetched from its memory once it is ready",
                  FormatDecoderId(sz, sizeof sz, record.nDecoderId, true), kMaxHeldPassings, kMaxHeldAll),
        60, record.nDecoderId);
  }
}

void CDecoderList::DropReplacedHold(CHolds& holds, uint32_t nDecoderId, int32_t nPort) {
  auto it = holds.find(nDecoderId);
  if (it == holds.end() || it->second.nPort == nPort) return;
  SHold& hold = it->second;
  char sz[32];
  const size_t nCount = hold.records.size() + static_cast<size_t>(hold.nRefused);
  const std::string strRange = hold.noted.IsEmpty() ? std::string("without ids")
                                                    : StateText("%u - %u", hold.noted.Min(), hold.noted.Max());
  Log("passingsdropped",
      StateText("%zu passings (%s) held for decoder %s from port %d are dropped: the decoder is on port %d now, "
                "which is asked for what it holds",
                nCount, strRange.c_str(), FormatDecoderId(sz, sizeof sz, nDecoderId, true), hold.nPort, nPort),
      60, nDecoderId);
  if (&holds == &m_held)
    if (CDecoder* pDecoder = FindDecoder(nDecoderId)) pDecoder->ForgetUntaken(hold.noted);
  m_nHeldCount -= hold.records.size();
  holds.erase(it);
}

void CDecoderList::Release(CDecoder& decoder) {
  // Only the decoder's own connection's.
  DropReplacedHold(m_held, decoder.GetId(), decoder.GetPort());
  auto it = m_held.find(decoder.GetId());
  if (it == m_held.end()) return;
  SHold hold = std::move(it->second);
  m_held.erase(it);
  m_nHeldCount -= hold.records.size();
  if (hold.nRefused) {
    Log("passingignored",
        StateText("%llu passings of decoder %s were refused while it was not ready; they are fetched from its memory",
                  static_cast<unsigned long long>(hold.nRefused), decoder.GetIdText().c_str()),
        60, decoder.GetId());
  }
  for (const SDecPassRecord& r : hold.records) Take(decoder, r);
  // A resend the hold refused some of is left unanswered: its piece is asked for again.
  if (hold.resent.empty() || hold.nRefused) return;
  for (const auto& [nFirst, nLast] : hold.resent) decoder.OnResendDone(nFirst, nLast);
  OfferParkedBatch();
}

void CDecoderList::ReleaseReady() {
  std::vector<CDecoder*> ready;
  for (const auto& [nDecoderId, hold] : m_held)
    if (CDecoder* pDecoder = FindDecoder(nDecoderId); pDecoder && IsReady(*pDecoder)) ready.push_back(pDecoder);
  for (CDecoder* pDecoder : ready) Release(*pDecoder);
}

void CDecoderList::Settle(uint32_t nDecoderId) {
  if (m_bAccountAwaited) return;
  CDecoder* pDecoder = FindDecoder(nDecoderId);
  if (!pDecoder || !IsReady(*pDecoder)) return;
  // Held passings first: what they bring is not asked for again.
  Release(*pDecoder);
  if (pDecoder->IsRecoveryDue()) pDecoder->StartDueRecovery();
}

void CDecoderList::SettleAll() {
  for (CDecoder* p : std::vector<CDecoder*>(m_order)) Settle(p->GetId());
}

void CDecoderList::Adopt(CDecoder& decoder) {
  const uint32_t nId = decoder.GetId();
  if (auto it = m_storedUnknown.find(nId); it != m_storedUnknown.end()) {
    decoder.OnStored(it->second, true);
    m_storedUnknown.erase(it);
  }
  if (auto it = m_seenUnknown.find(nId); it != m_seenUnknown.end()) {
    const SSeenUnknown seen = it->second;
    EraseSeenUnknown(nId);
    if (seen.nFirstId > seen.nLastId) return;
    // Nothing of it was held: all it sent is fetched from its memory once it is ready, and the
    // first of it is on disk before that.
    decoder.NoteUntaken(seen.nFirstId, seen.nLastId);
    if (decoder.NoteSeen(seen.nFirstLiveId ? seen.nFirstLiveId : seen.nFirstId)) NoteFirstSeen(decoder);
    return;
  }
  auto it = m_heldUnknown.find(nId);
  if (it == m_heldUnknown.end()) return;
  SHold& hold = m_held[nId];
  hold = std::move(it->second);
  m_heldUnknown.erase(it);
  for (const auto& [nFirst, nLast] : hold.noted.GetRanges()) decoder.NoteUntaken(nFirst, nLast);
  // The first of them is the first passing seen of it: on disk before they wait on.
  const auto itLive = std::find_if(hold.records.begin(), hold.records.end(), [](const SDecPassRecord& r) {
    return !(r.nFlags & CDecPassing::kFlagResent) && r.nPassingId != 0;
  });
  const uint32_t nFirstSeen =
      itLive != hold.records.end() ? itLive->nPassingId : (hold.noted.IsEmpty() ? 0 : hold.noted.Min());
  if (decoder.NoteSeen(nFirstSeen)) NoteFirstSeen(decoder);
}

void CDecoderList::NoteFirstSeen(CDecoder& decoder) {
  if (!m_host.SaveDevicesFile()) m_unwritten.insert(decoder.GetId());
}

void CDecoderList::OnDevicesWritten() {
  if (m_unwritten.empty()) return;
  const std::vector<uint32_t> written(m_unwritten.begin(), m_unwritten.end());
  m_unwritten.clear();
  for (uint32_t nDecoderId : written) Settle(nDecoderId);
}

void CDecoderList::AwaitStoredAccount() {
  if (m_bAccountKnown || m_bAccountAwaited) return;
  m_bAccountAwaited = true;
  m_nAccountWaitTicks = 0;
}

void CDecoderList::StopAwaitingAccount() {
  if (!m_bAccountAwaited) return;
  m_bAccountAwaited = false;
  SettleAll();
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
  if (!stored.bWhole) return;
  // A decoder the file holds nothing of has nothing stored.
  for (CDecoder* p : m_order)
    if (!stored.decoders.count(p->GetId())) p->OnStored(CPassingIdSet(), true);
  for (auto it = m_storedUnknown.begin(); it != m_storedUnknown.end();)
    it = stored.decoders.count(it->first) ? std::next(it) : m_storedUnknown.erase(it);
  m_bAccountKnown = true;
  m_bAccountAwaited = false;
  SettleAll();
}

void CDecoderList::OnIntakeTick() {
  for (CDecoder* p : m_order) p->TickRecovery();
  LetGoHolds(m_held, true);
  LetGoHolds(m_heldUnknown, false);
  LetGoSeenUnknown();
  TellIgnored();
  TellStillWaitingForTime();
  LogParkedDrops();
  m_bBatchSentThisTick = false;
  if (m_bBatchDue) SendParkedBatch();
  if (!m_bAccountAwaited || ++m_nAccountWaitTicks < kAccountWaitTicks) return;
  Log("passingsrecovery",
      StateText("The passing file's account did not come within %u s; recovery goes by Devices.dat", kAccountWaitTicks),
      50);
  StopAwaitingAccount();
}

void CDecoderList::LetGoHolds(CHolds& holds, bool bKnown) {
  for (auto it = holds.begin(); it != holds.end();) {
    SHold& hold = it->second;
    const CDecoder* pDecoder = bKnown ? FindDecoder(it->first) : nullptr;
    if (pDecoder && pDecoder->IsConnected()) {
      // Its silence counts: one lost to it (a connection kept open that says nothing more) has
      // been idle for the limit already, and is let go with its loss instead of a limit later.
      hold.nIdleTicks = pDecoder->GetSilence();
      ++it;
      continue;
    }
    if (++hold.nIdleTicks < m_nLostAfterTicks) {
      ++it;
      continue;
    }
    char sz[32];
    const size_t nCount = hold.records.size() + static_cast<size_t>(hold.nRefused);
    const std::string strRange = hold.nFirstId <= hold.nLastId
                                     ? StateText("%u - %u", hold.nFirstId, hold.nLastId)
                                     : std::string("without ids");
    Log("passingsletgo",
        StateText(bKnown ? "%zu passings (%s) held for decoder %s are let go: it left before it was ready; they are "
                           "fetched from its memory when it is back"
                         : "%zu passings (%s) held for decoder %s are let go: it never answered its version request",
                  nCount, strRange.c_str(), FormatDecoderId(sz, sizeof sz, it->first, true)),
        60, it->first);
    m_nHeldCount -= hold.records.size();
    it = holds.erase(it);
  }
}

size_t CDecoderList::GetHeldCount(uint32_t nDecoderId) const {
  for (const auto* pHolds : {&m_held, &m_heldUnknown}) {
    auto it = pHolds->find(nDecoderId);
    if (it != pHolds->end()) return it->second.records.size();
  }
  return 0;
}

std::string CDecoderList::DescribeHeld() const {
  if (m_nHeldCount == 0) return std::string();
  std::map<uint32_t, CPassingIdSet> ids;
  for (const auto* pHolds : {&m_held, &m_heldUnknown})
    for (const auto& [nDecoderId, hold] : *pHolds)
      for (const SDecPassRecord& r : hold.records) ids[nDecoderId].Add(r.nPassingId);
  // Devices.dat keeps each decoder's last id below them (CDecoder::GetSavedLastPassingId): the
  // decoder is asked for them once it is ready, whatever its session.
  return StateText("%zu passings held for decoders that were not ready are not stored; after the next start the "
                   "decoders are asked for them again once they are ready: ",
                   m_nHeldCount) +
         FormatDecoderRanges(ids);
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
  // While a better offset is taken in, each passing gets where it stood when the passing was made;
  // one made before the decoder's clock last moved, fetched since, the line its clock had then.
  bool bCurrent = true;
  const int64_t nCounter = CounterNow();
  pPassing->SetOffsetTime(decoder.ClockOffsetFor(pPassing->GetRtcTime(), nCounter, bCurrent));
  if (bCurrent) {
    decoder.NoteClockReading(pPassing->GetRtcTime(), nCounter);
  } else if (decoder.TakeEarlierLineTold()) {
    Log("clocksync",
        StateText("Passings of decoder %s made before its clock moved are put by the line its clock had then (from "
                  "passing id %u)",
                  decoder.GetIdText().c_str(), pPassing->GetPassingId()),
        100, decoder.GetId());
  }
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
    Park(decoder, std::move(pPassing));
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
  // The passings the decoder answered with may wait in the hold (its clock being checked, or
  // its time taken anew): what the resend brought is known only once they have gone through.
  auto it = m_held.find(r.nDecoderId);
  if (it != m_held.end() && !it->second.records.empty() && it->second.resent.size() < kMaxHeldResends) {
    it->second.resent.emplace_back(r.nFirstId, r.nLastId);
    return;
  }
  pDecoder->OnResendDone(r.nFirstId, r.nLastId);
  OfferParkedBatch();
}

void CDecoderList::Park(CDecoder& decoder, std::unique_ptr<CDecPassing> pPassing) {
  const uint32_t nId = decoder.GetId();
  const uint32_t nPassingId = pPassing->GetPassingId();
  auto& parked = m_parked[nId];
  if (parked.count(nPassingId)) return;
  // Beyond a bound the oldest of the decoder's own go (a decoder numbers its passings one after
  // the other), never another decoder's. They are logged, and stay in the decoder's memory.
  if (parked.size() >= kMaxParkedPassings || m_nParkedCount >= kMaxParkedAll) {
    SParkedDrop& drop = m_parkedDropped[nId];
    uint32_t nDropped = nPassingId;
    if (!parked.empty() && parked.begin()->first < nPassingId) {
      nDropped = parked.begin()->first;
      parked.erase(parked.begin());
      --m_nParkedCount;
      m_bParkedChanged = true;
    }
    ++drop.nCount;
    drop.nFirstId = std::min(drop.nFirstId, nDropped);
    drop.nLastId = std::max(drop.nLastId, nDropped);
    if (nDropped == nPassingId) {
      if (parked.empty()) m_parked.erase(nId);
      return;
    }
  }
  parked.emplace(nPassingId, std::move(pPassing));
  ++m_nParkedCount;
  m_bParkedChanged = true;
}

void CDecoderList::LogParkedDrops() {
  for (const auto& [nDecoderId, drop] : m_parkedDropped) {
    char sz[32];
    Log("passingsparked",
        StateText("%llu parked passings (%u - %u) of decoder %s beyond %zu for it (%zu for all decoders) are dropped; "
                  "they stay in the decoder's memory",
                  static_cast<unsigned long long>(drop.nCount), drop.nFirstId, drop.nLastId,
                  FormatDecoderId(sz, sizeof sz, nDecoderId, true), kMaxParkedPassings, kMaxParkedAll),
        60, nDecoderId);
  }
  m_parkedDropped.clear();
}

void CDecoderList::WriteParkedPassings(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(GetParkedCount()));
  for (const auto& [nDecoderId, parked] : m_parked)
    for (const auto& [nPassingId, pPassing] : parked) pPassing->Serialize(buffer, false);
}

void CDecoderList::OfferParkedBatch() {
  // The batch replaces a client's whole list of parked passings: the same list again would
  // only cost every client another copy, so it goes out only when the parked passings changed
  // (and so never when nothing was ever parked), and a decoder sending resend-done records
  // back to back gets one a tick.
  if (!m_bParkedChanged) return;
  if (m_bBatchSentThisTick) {
    m_bBatchDue = true;
    return;
  }
  SendParkedBatch();
}

void CDecoderList::SendParkedBatch() {
  CMessage message(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  WriteParkedPassings(message);
  SendToClients(message);
  m_bParkedChanged = false;
  m_bBatchDue = false;
  m_bBatchSentThisTick = true;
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
      --m_nParkedCount;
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
    --m_nParkedCount;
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
