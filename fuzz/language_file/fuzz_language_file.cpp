// Reads arbitrary bytes as a language file and as the binary form of the translation tables,
// then translates with the values the English texts take: a translation whose conversions
// differ must never reach printf.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace {

// Made once per process on the first call, then shared by every run. mkdtemp fills in the X's in
// place, so the template must be a writable array.
const std::string& Folder() {
  static const std::string folder = [] {
    char szTemplate[] = "/tmp/velion_fuzz_lang_XXXXXX";
    if (!mkdtemp(szTemplate)) std::abort();
    const std::string languages = std::string(szTemplate) + "/Languages";
    if (mkdir(languages.c_str(), 0700) != 0) std::abort();
    return std::string(szTemplate);
  }();
  return folder;
}

// The volatile sum keeps the translated results in use.
void Exercise(CLanguages& languages) {
  volatile size_t n = 0;
  n += languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3").size();
  n += languages.Translate("lgMsgGeneral_Close_Server_Program_Remote_Connections", 3, "Velion").size();
  n += languages.Translate("lgLabel_Laps").size();
  n += languages.Translate("lgNoSuch_Key", 1, "x").size();
  // The two formatters take no language argument; the instance is cleared afterwards because the
  // caller's object dies when its run ends.
  CLanguages::SetInstance(&languages);
  char sz[100];
  FormatDiff(sz, sizeof sz, int64_t(2) << 48, true, true, 3, 0, 0, 0);
  FormatPositionDownTime(sz, sizeof sz, 0, 0, 2, 1500000);
  CLanguages::SetInstance(nullptr);
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 1,048,576 bytes are skipped, which also keeps the later cast to uint32_t
  // lossless.
  if (size > 1 << 20) return 0;
  const std::string path = Folder() + "/Languages/fuzz.lang";
  // "wb" truncates, so nothing of the previous input remains.
  FILE* pFile = std::fopen(path.c_str(), "wb");
  if (!pFile) std::abort();
  if (size) std::fwrite(data, 1, size, pFile);
  std::fclose(pFile);

  CLanguages fromFile;
  fromFile.Load(kEnglishTexts, kEnglishTextCount, Folder());
  CLanguage language;
  // Selects each language from index 1 until GetLanguage returns false; Exercise then runs once,
  // after the last selection.
  for (int i = 1; fromFile.GetLanguage(i, language); ++i) fromFile.SelectLanguage(static_cast<int32_t>(language.GetId()));
  Exercise(fromFile);

  CZBBuffer in(1024);
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  CLanguages fromStream;
  // Exercise follows even when the input ends early.
  fromStream.Serialize(in, true);
  Exercise(fromStream);
  return 0;
}
