#pragma once
// A restore killed among its moves: run in a child process that ends (_exit, no clean-up, as a
// kill -9 would leave it) right after its n-th file was moved.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "datamanager/BackupFolder.h"
#include "datamanager/BackupRestore.h"

namespace restoretest {

// Restores the backup folder named by the text (beneath the roots) into the data folder, with
// its staging folder and the backup folder that keeps what it replaces, as the Data Manager
// does; the child ends right after the n-th move. True when it ended there (false: it staged
// nothing or finished before).
inline bool RestoreKilledAfter(const std::string& strDataFolder, const std::string& strBackupFolder,
                               const std::string& strStagingFolder, const std::vector<std::string>& roots,
                               const std::string& strSource, int nMoves) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    CBackupFolder source;
    std::string strError;
    backuprestore::CDataRestore restore(strDataFolder, strBackupFolder, strStagingFolder);
    if (!source.Open(strSource, roots, false) || !restore.Stage(source, strError)) ::_exit(2);
    int nMoved = 0;
    restore.SetMover([&](const std::string& strFrom, const std::string& strTo, std::string& strWhy) {
      std::error_code ec;
      std::filesystem::rename(strFrom, strTo, ec);
      if (ec) strWhy = ec.message();
      if (!ec && ++nMoved == nMoves) ::_exit(0);
      return !ec;
    });
    restore.Replace(strError);
    ::_exit(1);
  }
  int nStatus = 0;
  if (::waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace restoretest
