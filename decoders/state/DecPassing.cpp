/*
 * Turns a decoder's raw passing record into a model passing and tells the caller whether it is one
 * to deliver. Read copies the plain values first, then sorts by transponder number: an ordinary
 * number gets its passing bits from the loop and a flag, while an input number is zeroed and
 * replaced by a kind, fixed here or looked up by MapInput. FromShort widens a short record so that
 * it can take the same path.
 */
#include "decoders/state/DecPassing.h"

#include "decoders/state/Decoder.h"

CDecPassing::CDecPassing(const CDecoder& decoder) : CBasePassing(0), m_decoder(decoder) {}

bool CDecPassing::Read(const SDecPassRecord& r) {
  m_nDecoderPassingId = static_cast<int32_t>(r.nPassingId);
  m_nLoopId = r.nLoopId;
  m_nTransponder = static_cast<int32_t>(r.nTransponder);
  m_nRtcTime = r.nRtcTime;
  m_nUtcTime = r.nUtcTime;
  m_nHits = r.nHits;
  m_nStrength = r.nStrength;
  m_nDecoderFlags = r.nFlags;
  m_nUserFlags = r.nUserFlags;
  m_nBits = 0;

  switch (r.nTransponder) {
    case kInput1:
    case kInput2:
    // 9992 becomes input 2, the numbering that the decoder's input assignments use.
    case kInput3: return MapInput(r.nTransponder - kInput1 + 1);
    case kUserInput:
      m_nTransponder = 0;
      m_nBits = kBitsStartPulse;
      m_nPassingBits = m_nCalculatedBits = static_cast<uint8_t>(m_nUserFlags);
      return true;
    case kInput12:
      m_nTransponder = 0;
      m_nBits = kBitsInput12;
      return true;
    case kSpecial1:
    case kSpecial2:
      m_nTransponder = 0;
      if (!m_decoder.GetSpecialInputs()) return false;
      m_nBits = r.nTransponder == kSpecial1 ? kBitsPhotocell1 : kBitsPhotocell2;
      return true;
    default:
      // Loop 3 with the flag set gives 3 * 2 + 1 = 7; the cast keeps only the low eight bits.
      m_nPassingBits = m_nCalculatedBits =
          static_cast<uint8_t>(m_nLoopId * 2 + ((m_nDecoderFlags & kFlagLoopHalf) ? 1 : 0));
      return true;
  }
}

// The first matching role wins when one input has two. Inputs run from 1 to 3, so a role assigned
// 0 matches none.
bool CDecPassing::MapInput(uint32_t nInput) {
  m_nTransponder = 0;
  const int32_t n = static_cast<int32_t>(nInput);
  if (n == m_decoder.GetPhotocell1Input()) {
    m_nBits = kBitsPhotocell1;
  } else if (n == m_decoder.GetPhotocell2Input()) {
    m_nBits = kBitsPhotocell2;
  } else if (n == m_decoder.GetStartPulseInput()) {
    m_nBits = kBitsStartPulse;
    m_nPassingBits = m_nCalculatedBits = 1;
  } else if (n == m_decoder.GetFourthInput()) {
    m_nBits = kBitsFourthInput;
  } else {
    return false;
  }
  return true;
}

SDecPassRecord CDecPassing::FromShort(const SDecPassRecordShort& s) {
  SDecPassRecord r;
  r.nPort = s.nPort;
  r.nDecoderId = s.nDecoderId;
  r.nExtra = s.nExtra;
  r.nPassingId = s.nPassingId;
  r.nLoopId = 1;
  r.nTransponder = s.nTransponder;
  r.nRtcTime = s.nRtcTime;
  r.nUtcTime = 0;
  r.nHits = s.nHits;
  r.nStrength = s.nStrength;
  r.nFlags = 0;
  r.nUserFlags = 0;
  return r;
}
