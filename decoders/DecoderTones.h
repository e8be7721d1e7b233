#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One tone of a tune: frequency in hertz, duration and the pause after it in milliseconds.
// Every value fits the beep command's 16 bits.
struct SDecoderTone {
  int32_t nFrequency = 0;
  int32_t nDuration = 0;
  int32_t nPause = 0;
};

// The tune a decoder plays on its beeper once it has reported its passings info: read once
// from "DecoderTones.dat" in the program folder's "Config" folder and shared by every decoder
// of the Decoder Manager, on the Decoder Manager's thread.
//
// The file is text in a small notation, tokens separated by blanks:
//   "T<n>"              tempo: a whole note lasts 240000 / n milliseconds (T120: 2000 ms)
//   "<d><note><octave>" a tone lasting 1/d of a whole note (d one or two digits), note one of
//                       C #C D #D E F #F G #G A #A B, octave one digit; a 10 ms pause follows
//   "<d>-"              a rest: the tone before it pauses this long instead (a rest before
//                       any tone is dropped); any other note name is a rest too
// Tokens the notation cannot read (no leading digit, no note name, a note without an octave
// digit, a tempo of 0 or without digits) are skipped; blanks in a row are one separator.
// Values too large for 16 bits are held at 65535.
//
// A missing file means no tune; an empty file means the default tune
// "T120 32C2 32D2 16F2 ". The file is read whole, up to kMaxFileSize bytes; a larger one is
// refused like a missing one.
class CDecoderTones {
 public:
  static constexpr size_t kMaxFileSize = 64 * 1024;
  static constexpr const char* kFileName = "DecoderTones.dat";
  static constexpr const char* kDefaultTune = "T120 32C2 32D2 16F2 ";

  // The folder of the file is "Config/" below the program folder.
  explicit CDecoderTones(const std::string& strProgramFolder);

  // Reads the file and builds the tune; false (and no tune) when the file cannot be read.
  bool Load();
  // Builds the tune from the notation (the file's text).
  void LoadText(const std::string& strText);

  // The first tone, the cursor moved to it; null without a tune.
  const SDecoderTone* First();
  // The tone after the cursor, the cursor moved to it; null at the end.
  const SDecoderTone* Next();

  const std::vector<SDecoderTone>& GetTones() const { return m_Tones; }
  int32_t GetWholeNote() const { return m_nWholeNote; }
  const std::string& GetFolder() const { return m_strFolder; }

 private:
  void ReadToken(const std::string& strToken);

  int32_t m_nWholeNote = 2000;
  std::string m_strFolder;
  std::vector<SDecoderTone> m_Tones;
  // Index of the tone played last; past the end before the first and after the last one.
  size_t m_nCursor = SIZE_MAX;
};
