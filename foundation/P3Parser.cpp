/*
 * Turns byte pieces of any size into queued records, and records back into wire bytes. Feed first
 * settles the frame left over from earlier calls, lets Frame cut up the rest and keeps an
 * unfinished tail in m_Pending. Each closed frame goes through TakeFrame, which unescapes, decodes
 * and queues it before calling OnRecord; lost bytes go through Drop. Decoding and encoding share
 * the CRC table filled by the constructor.
 */
#include "foundation/P3Parser.h"

#include <cstring>

#include "foundation/Checksums.h"

namespace {

constexpr uint8_t kParserFrameStart = 0x8E;
constexpr uint8_t kParserFrameEnd = 0x8F;
constexpr uint8_t kParserEscape = 0x8D;
constexpr uint8_t kParserEscapeShift = 0x20;

// 0x8E and 0x8F are the only bytes that differ from 0x8F in bit 0 alone.
inline bool IsDelimiter(uint8_t c) { return (c | 1) == kParserFrameEnd; }

size_t FindDelimiter(const uint8_t* p, size_t nFrom, size_t nCount) {
  while (nFrom < nCount && !IsDelimiter(p[nFrom])) ++nFrom;
  return nFrom;
}

}  // namespace

CP3Parser::CP3Parser() { Crc16Table(m_CrcTable); }

CP3Parser::~CP3Parser() = default;

void CP3Parser::OnDropped(EDrop, size_t, uint64_t) {}

void CP3Parser::Drop(EDrop reason, size_t nBytes, uint64_t arg, bool bFrame) {
  // Callers pass the gap before a frame unconditionally; adjacent frames give a gap of 0, which
  // must not reach OnDropped.
  if (nBytes == 0) return;
  if (bFrame) ++m_nDroppedFrames;
  m_nDroppedBytes += nBytes;
  OnDropped(reason, nBytes, arg);
}

void CP3Parser::ClearInput() { m_Pending.clear(); }

void CP3Parser::Feed(const uint8_t* pBytes, size_t nCount, uint64_t arg) {
  if (!pBytes || nCount == 0) return;
  size_t nFrom = 0;
  if (!m_Pending.empty()) {
    // Only the unfinished frame is carried; the new bytes are scanned once, here.
    const size_t j = FindDelimiter(pBytes, 0, nCount);
    // A closing 0x8F belongs to the carried frame, but a 0x8E is left to open the next one. With 5
    // bytes pending and 01 8F 8E arriving, j is 1 and nTaken 2: a 7-byte frame is taken and
    // scanning resumes at the 8E.
    const size_t nTaken = j < nCount && pBytes[j] == kParserFrameEnd ? j + 1 : j;
    if (m_Pending.size() + nTaken > kMaxPending) {
      Drop(EDrop::kOverlong, m_Pending.size() + nTaken, arg, true);
      m_Pending.clear();
      if (j == nCount) return;
      nFrom = nTaken;
    } else if (j == nCount) {
      m_Pending.insert(m_Pending.end(), pBytes, pBytes + nCount);
      return;
    } else if (pBytes[j] == kParserFrameStart) {
      Drop(EDrop::kCutShort, m_Pending.size() + j, arg, true);
      m_Pending.clear();
      nFrom = j;
    } else {
      // OnRecord may touch the parser; the frame is taken out of it first.
      std::vector<uint8_t> frame;
      frame.swap(m_Pending);
      frame.insert(frame.end(), pBytes, pBytes + nTaken);
      TakeFrame(frame.data(), frame.size(), arg);
      nFrom = nTaken;
    }
  }
  // Frame counts from the pointer it is given, so nFrom is added back to get an offset into
  // pBytes. m_Pending has been emptied by now, so the tail can simply be assigned.
  const size_t nStart = nFrom + Frame(pBytes + nFrom, nCount - nFrom, arg);
  if (nStart >= nCount) return;
  if (nCount - nStart > kMaxPending)
    Drop(EDrop::kOverlong, nCount - nStart, arg, true);
  else
    m_Pending.assign(pBytes + nStart, pBytes + nCount);
}

size_t CP3Parser::Frame(const uint8_t* p, size_t nCount, uint64_t arg) {
  size_t i = 0;
  while (i < nCount) {
    const auto* pStart = static_cast<const uint8_t*>(std::memchr(p + i, kParserFrameStart, nCount - i));
    if (!pStart) {
      Drop(EDrop::kOutsideFrame, nCount - i, arg, false);
      return nCount;
    }
    const size_t s = static_cast<size_t>(pStart - p);
    Drop(EDrop::kOutsideFrame, s - i, arg, false);
    const size_t j = FindDelimiter(p, s + 1, nCount);
    if (j == nCount) return s;
    if (p[j] == kParserFrameStart) {
      Drop(EDrop::kCutShort, j - s, arg, true);
      // Scanning resumes on the new 0x8E itself, so the frame it opens is not lost with the broken
      // one.
      i = j;
      continue;
    }
    TakeFrame(p + s, j - s + 1, arg);
    i = j + 1;
  }
  return nCount;
}

void CP3Parser::TakeFrame(const uint8_t* p, size_t nSize, uint64_t arg) {
  // A frame that arrives whole in one Feed has not met the size limit yet.
  if (nSize > kMaxPending) {
    Drop(EDrop::kOverlong, nSize, arg, true);
    return;
  }
  auto pRecord = std::make_unique<CP3Record>();
  std::vector<uint8_t>& out = pRecord->m_Bytes;
  // Unescaping only shrinks a frame, so the wire size is enough room; the excess is cut off
  // afterwards.
  out.resize(nSize);
  uint8_t* o = out.data();
  size_t w = 0;
  o[w++] = p[0];
  const size_t nLast = nSize - 1;
  for (size_t r = 1; r < nLast; ++r) {
    uint8_t c = p[r];
    if (c == kParserEscape) {
      // An escape right before the closing byte would swallow it: the frame has no end.
      if (r + 1 >= nLast) {
        Drop(EDrop::kBadEscape, nSize, arg, true);
        return;
      }
      // The pair 8D AE becomes 8E, as 0xAE - 0x20 = 0x8E; the extra step of r skips the second
      // byte of the pair.
      c = static_cast<uint8_t>(p[++r] - kParserEscapeShift);
    }
    o[w++] = c;
  }
  o[w++] = p[nLast];
  out.resize(w);

  EDrop reason;
  switch (pRecord->DecodeStore(m_CrcTable)) {
    case CP3Record::EDecode::kGood:
      // The record is queued and counted before OnRecord runs, so the handler can pop it at once.
      m_Queue.push_back(std::move(pRecord));
      ++m_nRecords;
      OnRecord(arg);
      return;
    case CP3Record::EDecode::kTooShort: reason = EDrop::kTooShort; break;
    case CP3Record::EDecode::kBadLength: reason = EDrop::kBadLength; break;
    case CP3Record::EDecode::kBadCrc: reason = EDrop::kBadCrc; break;
    default: reason = EDrop::kBadFields; break;
  }
  // The size reported is that of the escaped frame, so the dropped byte count stays in wire bytes.
  Drop(reason, nSize, arg, true);
}

std::unique_ptr<CP3Record> CP3Parser::PopRecord() {
  if (m_Queue.empty()) return nullptr;
  std::unique_ptr<CP3Record> pRecord = std::move(m_Queue.front());
  m_Queue.pop_front();
  return pRecord;
}

CP3Record* CP3Parser::BeginRecord(uint16_t nTOR, uint16_t nFlags) {
  if (m_pBuilding) return nullptr;
  m_pBuilding = std::make_unique<CP3Record>(nTOR, nFlags);
  // The parser keeps ownership; the pointer is good only until EndRecord.
  return m_pBuilding.get();
}

std::vector<uint8_t> CP3Parser::EndRecord() {
  std::vector<uint8_t> wire;
  if (!m_pBuilding) return wire;
  // Moving the record out frees the slot, so BeginRecord works again even when no bytes result.
  std::unique_ptr<CP3Record> pRecord = std::move(m_pBuilding);
  pRecord->Encode(m_CrcTable, wire);
  return wire;
}
