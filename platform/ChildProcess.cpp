/*
 * Starts another program as a child process and later finds out, without waiting, whether it has
 * ended. The path can be tested first, but starting does not run that test itself. The id that a
 * start returns is what the caller passes to the collecting call, repeated until it says true;
 * until then an ended child stays in the process table.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace platform {

bool IsRegularExecutable(const std::string& strPath) {
  struct stat st;
  // A folder can have execute permission too, so access alone would accept one.
  if (strPath.empty() || ::stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(strPath.c_str(), X_OK) == 0;
}

int64_t StartProgram(const std::string& strPath, const std::vector<std::string>& arguments,
                     const std::string& strFolder, std::string* pError) {
  std::vector<std::string> all;
  all.push_back(strPath);
  all.insert(all.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of all, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  for (std::string& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!strFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, strFolder.c_str());
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  // Ignored signals would stay ignored in the new program, and so would the caller's signal mask,
  // hence the empty one.
  for (int nSignal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) sigaddset(&defaults, nSignal);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // A session of its own: a Ctrl-C meant for the server does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  pid_t nPid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int nResult = posix_spawn(&nPid, strPath.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (nResult != 0) {
    if (pError) *pError = std::string("Cannot start '") + strPath + "': " + std::strerror(nResult);
    return -1;
  }
  return nPid;
}

bool CollectProgram(int64_t nProcessId) {
  // A failed start's -1 counts as ended; waitpid would take it to mean any child.
  if (nProcessId <= 0) return true;
  int nStatus = 0;
  const pid_t n = ::waitpid(static_cast<pid_t>(nProcessId), &nStatus, WNOHANG);
  return n == static_cast<pid_t>(nProcessId) || (n < 0 && errno == ECHILD);
}

}  // namespace platform
