#include "decoders/state/TimeScale.h"

#include "decoders/state/DecoderClock.h"

namespace {

int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

}  // namespace

int64_t CTimeScale::At(int64_t nCounter) const {
  if (!m_bFollowing) return Sub(m_clock.GetClockOffset(), m_clock.GetClockShift());
  return Sub(m_nConstant, m_model.At(m_model.ReadingAt(nCounter)));
}

void CTimeScale::Follow(uint32_t nId, const SClockModel& model, int64_t nCounter, bool bMoved) {
  if (m_bFollowing && nId == m_nSource && !bMoved) {
    m_model = model;
    return;
  }
  const int64_t nWas = At(nCounter);
  m_model = model;
  m_nConstant = Add(nWas, model.At(model.ReadingAt(nCounter)));
  m_bFollowing = true;
  m_nSource = nId;
}
