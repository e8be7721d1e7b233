#pragma once
// A restore killed among its steps: run in a child process that ends (_exit, no clean-up, as a
// kill -9 would leave it) right after a chosen rename or removal of its files and folders. The
// child is forked, not started afresh: no other thread may run in the caller then (a lock one
// holds, the allocator's, would never be let go in the child).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "datamanager/BackupFolder.h"
#include "datamanager/BackupRestore.h"

namespace restoretest {

// Restores the backup folder named by the text (beneath the roots) into the data folder, with
// its staging folder and the backup folder that keeps what it replaces, as the Data Manager
// does; the child ends right after the step that `after` picks: each rename (by the path it
// moved) and each removal (by the path it removed; a folder's entries one by one before the
// folder) of the restore, numbered from 1. True when
// it ended there (false: it staged nothing or finished before).
inline bool RestoreKilledWhen(const std::string& strDataFolder, const std::string& strBackupFolder,
                              const std::string& strStagingFolder, const std::vector<std::string>& roots,
                              const std::string& strSource,
                              const std::function<bool(int nStep, const std::string& strPath)>& after) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    CBackupFolder source;
    std::string strError;
    backuprestore::CDataRestore restore(strDataFolder, strBackupFolder, strStagingFolder);
    if (!source.Open(strSource, roots, false) || !restore.Stage(source, strError)) ::_exit(2);
    int nSteps = 0;
    restore.SetMover([&](const std::string& strFrom, const std::string& strTo, std::string& strWhy) {
      std::error_code ec;
      std::filesystem::rename(strFrom, strTo, ec);
      if (ec) strWhy = ec.message();
      if (!ec && after(++nSteps, strFrom)) ::_exit(0);
      return !ec;
    });
    // Entry by entry, the deepest first, as a recursive removal goes: a kill may come between
    // any two of them.
    std::function<void(const std::filesystem::path&)> remove = [&](const std::filesystem::path& path) {
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) entries.push_back(entry.path());
        for (const std::filesystem::path& entry : entries) remove(entry);
      }
      if (std::filesystem::remove(path, ec) && after(++nSteps, path.string())) ::_exit(0);
    };
    restore.SetRemover([&](const std::string& strPath) {
      std::string strBare = strPath;
      if (strBare.size() > 1 && strBare.back() == '/') strBare.pop_back();
      remove(strBare);
    });
    restore.Replace(strError);
    ::_exit(1);
  }
  int nStatus = 0;
  if (::waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// Ends the child right after its n-th step.
inline bool RestoreKilledAfter(const std::string& strDataFolder, const std::string& strBackupFolder,
                               const std::string& strStagingFolder, const std::vector<std::string>& roots,
                               const std::string& strSource, int nSteps) {
  return RestoreKilledWhen(strDataFolder, strBackupFolder, strStagingFolder, roots, strSource,
                           [=](int nStep, const std::string&) { return nStep == nSteps; });
}

}  // namespace restoretest
