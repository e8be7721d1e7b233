#pragma once
// What the tests of the data files, the store, backup and restore share: a log that keeps every
// item, a temporary product folder with "Data/" and "Data/Backup/", file helpers, and a switch
// for the immutable flag of a folder (the one way to make a rename fail for root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ZBLogWriter.h"

namespace persisttest {

struct SLogLine {
  std::string strLabel;
  std::string strText;
  uint8_t nPriority = 0;
};

// Keeps every item, whatever its priority.
class CLogCapture : public CZBLogWriter {
 public:
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({strLabel, strText, nPriority});
  }
  std::vector<SLogLine> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::vector<SLogLine> WithLabel(const std::string& strLabel) {
    std::vector<SLogLine> out;
    for (const SLogLine& line : Lines())
      if (line.strLabel == strLabel) out.push_back(line);
    return out;
  }
  size_t Count(const std::string& strLabel) { return WithLabel(strLabel).size(); }
  // The texts of all items, one per line, for failure messages.
  std::string Dump() {
    std::string s;
    for (const SLogLine& line : Lines()) s += line.strLabel + "(" + std::to_string(line.nPriority) + "): " + line.strText + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<SLogLine> m_lines;
};

// A product folder of its own with "Data/" and "Data/Backup/" in it.
class CProductFolder {
 public:
  CProductFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velion-data-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
    std::filesystem::create_directories(m_path + "/Data/Backup");
  }
  ~CProductFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  CProductFolder(const CProductFolder&) = delete;
  CProductFolder& operator=(const CProductFolder&) = delete;

  const std::string& Path() const { return m_path; }
  std::string Data() const { return m_path + "/Data/"; }
  std::string Backup() const { return m_path + "/Data/Backup/"; }

 private:
  std::string m_path;
};

inline std::string ReadFile(const std::string& strPath) {
  std::ifstream f(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& strPath, const std::string& strBytes) {
  std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
  f.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

inline std::string Word(uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
                     static_cast<char>(n >> 24 & 0xFF)};
}

inline bool Exists(const std::string& strPath) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(strPath, ec));
}

// The names in a folder that begin with the text, in name order.
inline std::vector<std::string> NamesStartingWith(const std::string& strFolder, const std::string& strStart) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strFolder, ec)) {
    const std::string strName = entry.path().filename().string();
    if (strName.compare(0, strStart.size(), strStart) == 0) names.push_back(strName);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears the immutable flag of a folder or file: nothing in the folder, and not the file,
// can then be renamed, made or removed, even by root. False where the file system or the
// process's rights do not allow it.
inline bool SetImmutable(const std::string& strFolder, bool bOn) {
  const int fd = ::open(strFolder.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int nFlags = 0;
  bool bDone = ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0;
  if (bDone) {
    nFlags = bOn ? (nFlags | FS_IMMUTABLE_FL) : (nFlags & ~FS_IMMUTABLE_FL);
    bDone = ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0;
  }
  ::close(fd);
  return bDone;
}

// Clears the flag again however the test ends.
class CImmutable {
 public:
  explicit CImmutable(std::string strFolder) : m_strFolder(std::move(strFolder)), m_bSet(SetImmutable(m_strFolder, true)) {}
  ~CImmutable() { Release(); }
  bool IsSet() const { return m_bSet; }
  void Release() {
    if (m_bSet) SetImmutable(m_strFolder, false);
    m_bSet = false;
  }

 private:
  std::string m_strFolder;
  bool m_bSet;
};

}  // namespace persisttest
