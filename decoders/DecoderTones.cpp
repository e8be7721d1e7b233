/*
 * Turns a tune's text into a list of tones and hands them out one at a time. Loading fetches the
 * text and passes it token by token to a parser, which updates the current tempo, appends a tone
 * or changes the pause of the last one, so token order matters. Playback then walks the list with
 * one shared cursor, begun by First and moved by Next.
 */
#include "decoders/DecoderTones.h"

#include <cstdlib>

#include "foundation/GeneralText.h"
#include "platform/ConfinedFile.h"

namespace {

constexpr int32_t kMax16 = 0xFFFF;
constexpr int32_t kPauseAfterTone = 10;
// Not the exact twelfth root of two: the decoders' tunes were written against this value.
constexpr double kSemitone = 1.059463094;

// Limits before converting, since casting an out-of-range double is undefined. T1 with 1C2 gives
// 240000 ms, held at 65535.
int32_t Clamp16(double v) {
  if (!(v > 0)) return 0;
  if (v >= kMax16) return kMax16;
  return static_cast<int32_t>(v);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Steps above 220 Hz of a note name; -1 for a rest and for any other name, which sounds as
// one.
int NoteStep(const std::string& strName) {
  static const char* const kNames[] = {"C", "#C", "D", "#D", "E", "F", "#F", "G", "#G", "A", "#A", "B"};
  for (int i = 0; i < 12; ++i)
    if (strName == kNames[i]) return i + 3;
  return -1;
}

}  // namespace

CDecoderTones::CDecoderTones(const std::string& strProgramFolder) : m_strFolder(strProgramFolder) {
  if (!m_strFolder.empty() && m_strFolder.back() != '/') m_strFolder += '/';
  m_strFolder += "Config/";
}

bool CDecoderTones::Load() {
  // Cleared before reading, so a failed load leaves no old tune behind.
  m_Tones.clear();
  m_nCursor = SIZE_MAX;
  std::vector<uint8_t> data;
  if (!platform::ReadFileInFolder(m_strFolder, kFileName, kMaxFileSize, data)) return false;
  LoadText(data.empty() ? std::string(kDefaultTune) : std::string(data.begin(), data.end()));
  return true;
}

void CDecoderTones::LoadText(const std::string& strText) {
  // A tempo from an earlier text must not carry over.
  m_nWholeNote = 2000;
  m_Tones.clear();
  m_nCursor = SIZE_MAX;
  std::string rest = strText;
  bool bEnd = false;
  while (true) {
    const std::string strToken = SplitToken(rest, ' ', bEnd);
    if (bEnd) break;
    ReadToken(strToken);
  }
}

void CDecoderTones::ReadToken(const std::string& strToken) {
  if (strToken.empty()) return;
  if (strToken[0] == 'T') {
    // Only digits count; the tempo is cut at six of them, far beyond any real tune.
    uint32_t nTempo = 0;
    size_t i = 1;
    for (; i < strToken.size() && IsDigit(strToken[i]) && i <= 6; ++i) nTempo = nTempo * 10 + (strToken[i] - '0');
    if (i == 1 || nTempo == 0) return;
    m_nWholeNote = static_cast<int32_t>(240000.0 / nTempo);
    return;
  }
  // A third digit falls into the name, so 128C2 acts as a rest of a twelfth.
  size_t nDigits = 0;
  while (nDigits < 2 && nDigits < strToken.size() && IsDigit(strToken[nDigits])) ++nDigits;
  if (nDigits == 0) return;
  const int nFraction = std::atoi(strToken.substr(0, nDigits).c_str());
  std::string strName = strToken.substr(nDigits);
  int nOctave = -1;
  if (!strName.empty() && IsDigit(strName.back())) {
    nOctave = strName.back() - '0';
    strName.pop_back();
  }
  const int nStep = NoteStep(strName);
  if (strName.empty() || (nStep >= 0 && nOctave < 0)) return;
  const int32_t nDuration = nFraction == 0 ? 0 : Clamp16(static_cast<double>(m_nWholeNote) / nFraction);

  if (nStep < 0) {
    // Replaces the pause rather than adding to it: of several rests in a row, the last counts.
    if (!m_Tones.empty()) m_Tones.back().nPause = nDuration;
    return;
  }
  double dFrequency = 220;
  for (int i = 0; i < nStep; ++i) dFrequency *= kSemitone;
  // Octave 1 starts at C, three steps above 220 Hz. At T120, 32C2 doubles once to 523 Hz and lasts
  // 62 ms; octave 0 halves.
  if (nOctave >= 1)
    for (int i = 1; i < nOctave; ++i) dFrequency *= 2;
  else
    dFrequency /= 2;
  SDecoderTone tone;
  tone.nFrequency = Clamp16(dFrequency);
  tone.nDuration = nDuration;
  tone.nPause = kPauseAfterTone;
  if (tone.nFrequency != 0) m_Tones.push_back(tone);
}

const SDecoderTone* CDecoderTones::First() {
  if (m_Tones.empty()) return nullptr;
  m_nCursor = 0;
  return &m_Tones[0];
}

const SDecoderTone* CDecoderTones::Next() {
  // Also stops the initial SIZE_MAX from wrapping to 0, so Next yields null until First is called.
  if (m_nCursor >= m_Tones.size()) return nullptr;
  ++m_nCursor;
  return m_nCursor < m_Tones.size() ? &m_Tones[m_nCursor] : nullptr;
}
