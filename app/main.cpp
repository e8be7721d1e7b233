// Entry point of the timing server: builds the product record and the translation tables,
// starts the socket layer, installs the crash report, makes its data folder, makes sure it is
// the only server there and hands over to CServer. "ctl COMMAND" instead talks to the running
// server and creates nothing.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/ControlChannel.h"
#include "app/Server.h"
#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "kernel/CrashReport.h"
#include "kernel/Package.h"
#include "platform/Memory.h"
#include "platform/ProgramSignals.h"
#include "platform/SingleInstance.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: VelionCyclingServer [--data DIR]\n"
    "       VelionCyclingServer [--data DIR] ctl info|start-console|close [WORD]\n"
    "\n"
    "Runs the timing server on its data folder (--data, else VELION_DATA, else ~/VelionCycling)\n"
    "until SIGTERM, SIGINT or \"ctl close\" with the word \"yes\" closes it. SIGUSR1 writes the\n"
    "server information to the log. The ctl commands talk to the server that runs on the folder.\n";

struct SArguments {
  bool bHelp = false;
  bool bVersion = false;
  std::vector<std::string> control;  // "ctl" and what follows
  std::string strError;
};

SArguments ParseArguments(int argc, char** argv) {
  SArguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--data") {
      // The product record reads the folder itself.
      if (++i >= argc) args.strError = "--data needs a folder";
    } else if (strArg.rfind("--data=", 0) == 0) {
    } else if (strArg == "--help" || strArg == "-h") {
      args.bHelp = true;
    } else if (strArg == "--version") {
      args.bVersion = true;
    } else if (strArg == "ctl" && args.control.empty()) {
      args.control.push_back(strArg);
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--data", 6) != 0) args.control.push_back(argv[++i]);
    } else {
      args.strError = "unknown argument '" + strArg + "'";
    }
  }
  if (args.strError.empty() && !args.control.empty() && (args.control.size() < 2 || args.control.size() > 3))
    args.strError = "ctl needs a command";
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const SArguments args = ParseArguments(argc, argv);
  if (!args.strError.empty()) {
    std::fprintf(stderr, "VelionCyclingServer: %s\n%s", args.strError.c_str(), kUsage);
    return kExitUsage;
  }
  if (args.bHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.bVersion) {
    std::printf("VelionCyclingServer %s\n", VELION_VERSION);
    return 0;
  }

  // Before any thread starts: links and modules hand large messages between threads, and an
  // allocator that gives freed memory back after every burst makes each one pay page faults.
  platform::RetainFreedMemory(64u << 20);

  // Created first and destroyed last but one; the translation tables second and last.
  auto pLanguages = std::make_unique<CLanguages>();
  auto pPackage = std::make_unique<CProductPackage>();
  CPackage::SetInstance(pPackage.get());
  CLanguages::SetInstance(pLanguages.get());
  auto TearDown = [&]() {
    CPackage::SetInstance(nullptr);
    pPackage.reset();
    CLanguages::SetInstance(nullptr);
    pLanguages.reset();
  };
  pLanguages->Load(kEnglishTexts, kEnglishTextCount, pPackage->GetPath(kFolderProgram));
  pPackage->SetRole(kRoleDataServer);
  const std::string strDataFolder = pPackage->GetPath(kFolderData);

  if (!args.control.empty()) {
    const std::string* pAnswer = args.control.size() > 2 ? &args.control[2] : nullptr;
    const int nResult = RunControlClient(strDataFolder, CServer::GetControlSocketName(kRoleDataServer),
                                         args.control[1], pAnswer, std::cin, std::cout, std::cerr);
    TearDown();
    return nResult;
  }

  // Without the shared clock the program runs on its local counter.
  pPackage->Init();
  if (!pPackage->StartSocketLayer()) {
    DebugPrint("Failed to initialize socket layer. Exiting.\r\n");
    TearDown();
    return kExitFailure;
  }
  InstallCrashReport(strDataFolder + "Log/");

  std::error_code ec;
  std::filesystem::create_directories(strDataFolder, ec);
  if (ec) {
    std::fprintf(stderr, "The data folder %s cannot be used: it cannot be created (%s).\n", strDataFolder.c_str(),
                 ec.message().c_str());
    TearDown();
    return kExitFailure;
  }
  // One server per data folder, not per computer and role: two servers must never share a
  // folder's files, while servers on folders (and ports) of their own may run side by side.
  // The lock file carries the single-instance name; no named marker is made beside it (the
  // platform has no named mutex): a program of the server's user learns that one runs from
  // "ctl info", or from the lock file's lock being taken (flock). The file stays that user's
  // alone (mode 0600): a user who could open it could lock it and keep the server from
  // starting, so another user's program tells a running server by its ports instead.
  platform::CSingleInstance instance;
  std::string strLockError;
  switch (instance.Acquire(strDataFolder + pPackage->GetSemaphoreName(kRoleDataServer), strLockError)) {
    case platform::CSingleInstance::EResult::kTaken:
      break;
    case platform::CSingleInstance::EResult::kHeldByAnother:
      std::fprintf(stderr, "There's already a server running. (%s)\n", strDataFolder.c_str());
      TearDown();
      return kExitFailure;
    case platform::CSingleInstance::EResult::kFailed:
      std::fprintf(stderr, "The data folder %s cannot be used: %s.\n", strDataFolder.c_str(), strLockError.c_str());
      TearDown();
      return kExitFailure;
  }
  // Servers side by side share the computer's program clock, and each steers it to its own
  // decoders' time base: only the first does.
  if (!pPackage->TakeSharedClock())
    std::fprintf(stderr,
                 "Another server on this computer steers the shared program clock: this server keeps a clock of "
                 "its own. (%s)\n",
                 strDataFolder.c_str());
  platform::InstallProgramSignals();

  int nResult;
  {
    CServer server;
    nResult = server.Run();
  }
  instance.Release();
  TearDown();
  return nResult;
}
