// The numbering of a decoder's passings: its passings info, the gaps in its live ids, and the
// recovery of what the server lacks from the decoder's memory, piece by piece.
#include <algorithm>

#include "decoders/DecoderChannel.h"
#include "decoders/DecoderTones.h"
#include "decoders/state/DecPassing.h"
#include "decoders/state/Decoder.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/StateText.h"
#include "kernel/Message.h"

void CDecoder::OnPassingsInfo(const SDecPassingsInfoRecord& r) {
  Log("session", StateText("Received passings info. Passings id %d to %d",
                               static_cast<int32_t>(r.nFirstId), static_cast<int32_t>(r.nLastId)));
  // A decoder of another session holds passings of another program run: what it held before the
  // server first saw it is not fetched. What it made since is, above the last id the server
  // keeps of it (or below the first it saw): the same ids its next live passing would show
  // missing, fetched without waiting for one (a decoder back after the server died, or after it
  // was let go). What was missing from it stays wanted: the decoder's resend tells what it no
  // longer has.
  if (r.nSessionKey != m_host.GetSessionId()) {
    m_bPassingsInfo = true;
    const int64_t nKnown = KnownLastId();
    if (nKnown == -1 || r.nFirstId == kNoPassingId || r.nLastId == kNoPassingId || r.nFirstId > r.nLastId) return;
    const int64_t nFrom = std::max<int64_t>(r.nFirstId, nKnown + 1);
    if (nFrom > static_cast<int64_t>(r.nLastId)) return;
    m_nRangeFirst = static_cast<int32_t>(nFrom);
    m_nRangeLast = static_cast<int32_t>(r.nLastId);
    m_bRecoveryPending = true;
    return;
  }
  m_bPowerCycle = false;
  if (r.nSessionCount == 0) {
    m_bPowerCycle = true;
    Log("decoderpowercycle", "Power cycle detected.", 50);
    SetSessionId(1);
  }
  m_bPassingsInfo = true;
  if (CDecoderTones* pTones = m_host.GetTones())
    if (const SDecoderTone* pTone = pTones->First())
      SendBeep(static_cast<uint16_t>(pTone->nFrequency), static_cast<uint16_t>(pTone->nDuration),
               static_cast<uint16_t>(pTone->nPause));

  if (r.nFirstId == kNoPassingId || r.nLastId == kNoPassingId) return;
  // An empty or inverted range (a cleared decoder) holds nothing to fetch.
  if (r.nFirstId > r.nLastId) return;
  // What the server lacks of the memory the decoder reports is fetched, not only what lies above
  // the last id taken: another connection may have spoken in its name meanwhile, with ids of its
  // own above the ones the decoder made. What the decoder held before the server's account of it
  // begins is not, as for a decoder of another session: where that is, the passing file tells
  // once it has given its account (StartDueRecovery), or else the last id taken.
  m_nRangeFloor = m_bPowerCycle || m_nLastPassingId == -1 ? -1 : KnownLastId() + 1;
  m_nRangeFirst = static_cast<int32_t>(r.nFirstId);
  m_nRangeLast = static_cast<int32_t>(r.nLastId);
  m_bRecoveryPending = true;
}

int64_t CDecoder::AccountStart() const {
  // Without the file's account nothing below the last id is known to be lacking.
  if (m_nRangeFloor == -1 || m_stored.IsEmpty()) return m_nRangeFloor;
  return std::min<int64_t>(m_nRangeFloor, m_stored.Min());
}

void CDecoder::RunRecoveryCheck() {
  if ((m_bRecoveryPending && m_nRangeFirst != -1 && m_nRangeLast != -1) || !m_missing.IsEmpty() ||
      !m_untaken.IsEmpty())
    m_bRecoveryDue = true;
}

void CDecoder::StartDueRecovery() {
  if (!m_bRecoveryDue) return;
  m_bRecoveryDue = false;
  if (m_bRecoveryPending && m_nRangeFirst != -1 && m_nRangeLast != -1) {
    // Not narrowed by the last id now: the passings held until the decoder got ready have just
    // moved it past the range, and what they brought is left out as delivered.
    uint32_t nFirst = static_cast<uint32_t>(m_nRangeFirst);
    const uint32_t nLast = static_cast<uint32_t>(m_nRangeLast);
    const int64_t nStart = AccountStart();
    if (nStart > static_cast<int64_t>(nFirst)) nFirst = static_cast<uint32_t>(std::min<int64_t>(nStart, kNoPassingId));
    m_bRecoveryPending = false;
    m_nRangeFirst = m_nRangeLast = -1;
    m_nRangeFloor = -1;
    Recover(nFirst, nLast);
  }
  // What an earlier connection asked for and never got is asked for again, and so is what the
  // server saw of the decoder and could not take.
  CPassingIdSet again = m_missing;
  again.AddAll(m_untaken);
  for (const auto& [nFirst, nLast] : again.GetRanges()) Recover(nFirst, nLast);
}

void CDecoder::NoteUntaken(uint32_t nFirst, uint32_t nLast) { AddBounded(m_untaken, nFirst, nLast); }

void CDecoder::AddBounded(CPassingIdSet& ids, uint32_t nFirst, uint32_t nLast) {
  // Id 0 is no place in a numbering (decoders that cannot resend), the last id no passing's.
  nFirst = std::max<uint32_t>(nFirst, 1);
  nLast = std::min<uint32_t>(nLast, kNoPassingId - 1);
  if (nFirst > nLast) return;
  ids.AddRange(nFirst, nLast);
  if (ids.GetRangeCount() <= kMaxUntakenRanges) return;
  const uint32_t nMin = ids.Min();
  const uint32_t nMax = ids.Max();
  ids.Clear();
  ids.AddRange(nMin, nMax);
}

void CDecoder::Recover(uint32_t nFirst, uint32_t nLast) {
  if (nFirst > nLast) return;
  CPassingIdSet known = m_stored;
  known.AddAll(m_delivered);
  known.AddAll(m_asked);
  known.AddAll(m_wanted);
  const std::vector<CPassingIdSet::Range> ranges = known.Missing(nFirst, nLast);
  if (ranges.empty()) return;
  if (m_wanted.IsEmpty() && !IsAsking()) m_nProgressCount = m_nProgressTotal = 0;
  for (const auto& [nFrom, nTo] : ranges) {
    m_wanted.AddRange(nFrom, nTo);
    m_missing.AddRange(nFrom, nTo);
    m_nProgressTotal += nTo - nFrom + 1;
  }
  SendNextPiece();
}

void CDecoder::SendNextPiece() {
  if (IsAsking()) return;
  // What came or was stored meanwhile is not asked for.
  m_wanted.RemoveAll(m_stored);
  m_wanted.RemoveAll(m_delivered);
  if (m_wanted.IsEmpty()) return;
  const uint32_t nFirst = m_wanted.GetRanges().begin()->first;
  uint32_t nLast = m_wanted.GetRanges().begin()->second;
  if (nLast - nFirst > kMaxResendSpan) nLast = nFirst + kMaxResendSpan;
  m_wanted.RemoveRange(nFirst, nLast);
  m_asked.AddRange(nFirst, nLast);
  m_nAskedFirst = nFirst;
  m_nAskedLast = nLast;
  m_nAskedTicks = 0;
  auto c = Addressed<SDecResendCommand>();
  c.bHasRange = true;
  c.nFirstId = nFirst;
  c.nLastId = nLast;
  Send(MakeDecMessage(c));
  Log("passingsrecovery", StateText("Trying to recover passing %u - %u", nFirst, nLast));
}

void CDecoder::OnResendDone(uint32_t nFirst, uint32_t nLast) {
  // The decoder has sent what it holds of the range: what did not come, it no longer has.
  m_missing.RemoveRange(nFirst, nLast);
  m_untaken.RemoveRange(nFirst, nLast);
  if (!IsAsking() || nFirst != m_nAskedFirst || nLast != m_nAskedLast) return;
  m_nAskedFirst = 1;
  m_nAskedLast = 0;
  SendNextPiece();
}

void CDecoder::TickRecovery() {
  if (!IsAsking() || ++m_nAskedTicks < kResendStallTicks) return;
  Log("passingsrecovery", StateText("No answer to the request for passing %u - %u; the next is asked for",
                                    m_nAskedFirst, m_nAskedLast),
      60);
  m_nAskedFirst = 1;
  m_nAskedLast = 0;
  SendNextPiece();
}

void CDecoder::ResetRecovery() {
  m_wanted.Clear();
  m_asked.Clear();
  m_nAskedFirst = 1;
  m_nAskedLast = 0;
  m_bRecoveryDue = false;
}

void CDecoder::OnDelivered(uint32_t nPassingId, bool bConfirmed) {
  m_delivered.Add(nPassingId);
  m_missing.Remove(nPassingId);
  m_untaken.Remove(nPassingId);
  // Id 0 is no place in a numbering (decoders that cannot resend); a stored id delivered again
  // is dropped by the Data Manager and never confirmed a second time.
  if (bConfirmed && nPassingId != 0 && !m_stored.Contains(nPassingId)) m_unconfirmed.Add(nPassingId);
}

void CDecoder::OnStored(const CPassingIdSet& ids, bool bWhole) {
  if (bWhole)
    m_stored = ids;
  else
    m_stored.AddAll(ids);
  m_unconfirmed.RemoveAll(ids);
  m_missing.RemoveAll(ids);
  m_untaken.RemoveAll(ids);
  if (!bWhole || m_stored.IsEmpty()) return;
  // The last id taken follows from the file: through the stored ids right after it, or, for a
  // decoder Devices.dat did not know, through the file's first run of its ids (or from the first
  // id seen of it, when that came before them).
  int64_t nLast = m_nLastPassingId != -1
                      ? static_cast<int64_t>(static_cast<uint32_t>(m_nLastPassingId))
                      : static_cast<int64_t>(std::min(m_stored.Min(), m_nFirstSeenId)) - 1;
  const auto& ranges = m_stored.GetRanges();
  auto it = ranges.upper_bound(static_cast<uint32_t>(std::min<int64_t>(nLast + 1, 0xFFFFFFFF)));
  if (it != ranges.begin()) {
    --it;
    if (it->first <= nLast + 1 && it->second > nLast) nLast = it->second;
  }
  if (nLast < 0) return;
  m_nLastPassingId = static_cast<int32_t>(nLast);
  // The range a passings info left to fetch starts after what the file holds from its start on
  // (what the file holds further in, Recover leaves out).
  if (!m_bRecoveryPending || m_bPowerCycle || m_nRangeFirst == -1 || m_nRangeLast == -1) return;
  const uint32_t nFrom = static_cast<uint32_t>(m_nRangeFirst);
  auto held = ranges.upper_bound(nFrom);
  if (held == ranges.begin()) return;
  --held;
  if (held->second < nFrom) return;
  if (held->second >= static_cast<uint32_t>(m_nRangeLast)) {
    m_bRecoveryPending = false;
    m_nRangeFirst = m_nRangeLast = -1;
    m_nRangeFloor = -1;
    return;
  }
  m_nRangeFirst = static_cast<int32_t>(held->second + 1);
}

int64_t CDecoder::KnownLastId() const {
  if (m_nLastPassingId != -1) return static_cast<uint32_t>(m_nLastPassingId);
  return m_nFirstSeenId == kNoPassingId ? -1 : static_cast<int64_t>(m_nFirstSeenId) - 1;
}

bool CDecoder::NoteSeen(uint32_t nPassingId) {
  // Id 0 is no place in a numbering (decoders that cannot resend).
  if (m_nLastPassingId != -1 || m_nFirstSeenId != kNoPassingId || nPassingId == 0 || nPassingId == kNoPassingId)
    return false;
  m_nFirstSeenId = nPassingId;
  return true;
}

int32_t CDecoder::GetSavedLastPassingId() const {
  // A decoder new to the server: everything from the first passing it sent on is fetched again
  // after a restart, nothing the decoder held before.
  int64_t n = KnownLastId();
  if (n == -1) {
    if (m_untaken.IsEmpty()) return -1;
    n = static_cast<int64_t>(m_untaken.Min()) - 1;
  }
  if (!m_untaken.IsEmpty()) n = std::min<int64_t>(n, static_cast<int64_t>(m_untaken.Min()) - 1);
  if (!m_missing.IsEmpty()) n = std::min<int64_t>(n, static_cast<int64_t>(m_missing.Min()) - 1);
  if (!m_unconfirmed.IsEmpty()) n = std::min<int64_t>(n, static_cast<int64_t>(m_unconfirmed.Min()) - 1);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

void CDecoder::OnPassing(const CDecPassing& passing, bool bResent) {
  if ((passing.GetBits() & CBasePassing::kKindMask) == CDecPassing::kBitsFourthInput &&
      (m_strName.find("Tavrel1") != std::string::npos || m_nType == 8 || m_nType == 22))
    return;
  const int64_t n = passing.GetPassingId();
  // A decoder the server took nothing of yet counts from the first passing it saw of it: what the
  // decoder made between that one and this one is missing.
  const int64_t nLast = KnownLastId();
  if (!bResent) {
    if (nLast != -1 && nLast + 1 < n) {
      Log("passingsmissed", StateText("Passing with IDs %u - %u missed.",
                                          static_cast<uint32_t>(nLast + 1), static_cast<uint32_t>(n - 1)));
      Recover(static_cast<uint32_t>(nLast + 1), static_cast<uint32_t>(n - 1));
    }
    m_nLastPassingId = static_cast<int32_t>(n);
  } else if (n >= nLast && m_missing.Contains(static_cast<uint32_t>(n))) {
    // Only a passing asked for moves the last id: one the decoder sent unasked is only parked.
    m_nLastPassingId = static_cast<int32_t>(n);
  }
}

void CDecoder::CountProgress() {
  ++m_nProgressCount;
  if (m_nProgressCount % 20 != 0 && m_nProgressCount != m_nProgressTotal) return;
  CMessage message(MSG_DEC_PASSING_PROGRESS, 0, 0, 0);
  message.WriteUInt(m_nId);
  message.WriteUInt(m_nProgressCount);
  message.WriteUInt(m_nProgressTotal);
  m_host.SendToClients(message);
}
