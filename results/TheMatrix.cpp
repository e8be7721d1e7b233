#include "results/TheMatrix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <system_error>

#include "kernel/ZBLogWriter.h"
#include "platform/AtomicFile.h"

namespace {

constexpr uint8_t kPriorityError = 50;

void Report(CZBLogWriter* pLog, const std::string& strText) {
  if (pLog) pLog->Log(CTheMatrix::kLogLabel, strText, kPriorityError, 0);
}

// Whether the file holds exactly these bytes; read no further than their length.
bool FileHolds(const std::string& strPath, const std::string& bytes) {
  std::error_code ec;
  if (std::filesystem::file_size(strPath, ec) != bytes.size() || ec) return false;
  std::ifstream in(strPath, std::ios::binary);
  std::string read(bytes.size(), '\0');
  in.read(read.data(), static_cast<std::streamsize>(read.size()));
  return static_cast<size_t>(in.gcount()) == bytes.size() && read == bytes;
}

}  // namespace

CTheMatrix::CTheMatrix() = default;

CTheMatrix::~CTheMatrix() = default;

void CTheMatrix::SetDefaults() {
  for (int f = 0; f < 5; ++f)
    for (int s = 0; s < 4; ++s)
      for (int m = 0; m < 3; ++m)
        for (int c = 0; c < 3; ++c)
          for (int p = 0; p < 2; ++p) {
            uint16_t nState = 0;
            // Under the category start or a yellow flag, until the stop flag: a lap counts and is
            // timed; an ignored one does not count, a too-short one is never a best lap.
            if ((f == 1 || f == 2) && s != 3) nState = c == 0 ? 7 : c == 2 ? 5 : 0;
            m_table[WordIndex(p, c, m, s, f)] = nState;
          }
}

void CTheMatrix::Initialise(const std::string& strDataFolder, CZBLogWriter* pLog) {
  m_pLog = pLog;
  SetDefaults();
  const std::string strPath = strDataFolder + kFileName;
  std::string strError;
  const ELoad eLoad = Load(strPath, &strError);
  if (eLoad == ELoad::kFailed) {
    // The file may hold rules somebody wrote by hand: never replace it by the defaults.
    Report(pLog, "Result calculation file '" + strPath + "' could not be read (" + strError +
                     "); the built-in rules are used and the file is left as it is");
    return;
  }
  if (eLoad == ELoad::kRead && FileHolds(strPath, GetImage())) return;
  if (!Save(strPath, &strError))
    Report(pLog, "Result calculation file '" + strPath + "' could not be saved (" + strError + ")");
}

CTheMatrix::ELoad CTheMatrix::Load(const std::string& strPath, std::string* pError) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(strPath, ec);
  if (status.type() == std::filesystem::file_type::not_found) return ELoad::kMissing;
  if (ec) {
    if (pError) *pError = ec.message();
    return ELoad::kFailed;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    if (pError) *pError = "not a regular file";
    return ELoad::kFailed;
  }
  std::ifstream in(strPath, std::ios::binary);
  if (!in.is_open()) {
    if (pError) *pError = std::strerror(errno);
    return ELoad::kFailed;
  }
  uint8_t image[kImageSize];
  in.read(reinterpret_cast<char*>(image), kImageSize);
  if (in.bad()) {
    if (pError) *pError = "read error";
    return ELoad::kFailed;
  }
  LoadImage(image, static_cast<size_t>(in.gcount()));
  return ELoad::kRead;
}

uint32_t CTheMatrix::LoadImage(const uint8_t* pData, size_t nSize) {
  const uint32_t nTaken = nSize < kImageSize ? static_cast<uint32_t>(nSize) : kImageSize;
  // The words are little-endian, as the program's memory: a cut word keeps its high byte.
  for (uint32_t i = 0; i < nTaken; ++i) {
    uint16_t& nWord = m_table[i / 2];
    nWord = (i & 1) ? static_cast<uint16_t>((nWord & 0x00FF) | (pData[i] << 8))
                    : static_cast<uint16_t>((nWord & 0xFF00) | pData[i]);
  }
  return nTaken;
}

std::string CTheMatrix::GetImage() const {
  std::string image(kImageSize, '\0');
  for (int i = 0; i < kWordCount; ++i) {
    image[2 * i] = static_cast<char>(m_table[i] & 0xFF);
    image[2 * i + 1] = static_cast<char>(m_table[i] >> 8);
  }
  return image;
}

bool CTheMatrix::Save(const std::string& strPath, std::string* pError) const {
  const std::string image = GetImage();
  return platform::WriteFileAtomically(strPath, image.data(), image.size(), pError);
}

uint16_t CTheMatrix::GetLapState(uint32_t a, uint32_t b) const {
  uint32_t c = a & 3;
  if (c == 3) c = 1;
  const uint32_t f = a >> 16 & 7;
  const uint32_t s = a >> 19 & 7;
  if (f > 4 || s > 3) {
    if (!m_bBadWordLogged) {
      m_bBadWordLogged = true;
      char szText[128];
      snprintf(szText, sizeof szText, "Lap flags 0x%08X: flag state %u or special flag %u unknown; the lap is not counted",
               a, f, s);
      Report(m_pLog, szText);
    }
    return 0;
  }
  uint16_t d = m_table[WordIndex(static_cast<int>(a >> 11 & 1), static_cast<int>(c), m_nMode, static_cast<int>(s),
                                 static_cast<int>(f))];
  const bool bPit = ((a | b) & 0x800) != 0;
  // A best lap needs a previous lap taken after timing started, and no pit unless allowed.
  if (!((!bPit || m_bBestInPit) && (b & 0x70000) != 0)) d = static_cast<uint16_t>(d & ~2u);
  return d;
}
