#include "kernel/WebFileManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kernel/KernelTestSupport.h"
#include "kernel/LinkBacklog.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace fs = std::filesystem;

namespace {

// The module with its log recorded; the requests go straight to its handler.
class CRecordingFileServer : public CWebFileManager {
 public:
  using CWebFileManager::CWebFileManager;
  void Log(const std::string& strLabel, const std::string& strText, uint8_t, uint32_t) override {
    m_Log.push_back(strLabel + ": " + strText);
  }
  size_t CountLabel(const std::string& strLabel) const {
    size_t n = 0;
    for (const std::string& s : m_Log) n += s.rfind(strLabel + ":", 0) == 0;
    return n;
  }
  std::vector<std::string> m_Log;
  // What the module sends on its own (held requests' replies).
  using CWebFileManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { m_sent.emplace_back(pMessage); }
  std::vector<std::unique_ptr<CMessage>> TakeSent() { return std::move(m_sent); }
  std::vector<std::unique_ptr<CMessage>> m_sent;
};

struct SEntry {
  int32_t nIndex, nParent;
  std::string strName, strFolder, strText;
  uint32_t nDepth, bFolder;
  int32_t nSize, nLastWrite;
};

struct SStatusReply {
  int32_t nRequestId = -1;
  uint32_t nStatus = 99;
  std::string strText;
};

// Folders of kinds 0 (program), 1 (data) and 2 (documents) in a temporary tree, beside an
// outside folder that escapes try to reach.
class WebFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* psz : {"program", "data", "documents", "outside"}) fs::create_directories(m_root.Path() / psz);
    std::ofstream(m_root.Path() / "outside" / "secret.txt") << "secret";
    m_pServer = std::make_unique<CRecordingFileServer>([this](uint32_t nKind) {
      static const char* const kFolders[] = {"program", "data", "documents"};
      return nKind < 3 ? (m_root.Path() / kFolders[nKind]).string() + "/" : std::string();
    });
  }
  std::string Folder(int nKind) const {
    static const char* const kFolders[] = {"program", "data", "documents"};
    return (m_root.Path() / kFolders[nKind]).string() + "/";
  }
  std::unique_ptr<CMessage> Request(uint16_t nId, int32_t nKind, const std::string& strPath, int32_t nRequestId = -1) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(1, 0, 0));
    p->SetSource(CModuleAddress(0x30, 77, 0x1234));
    p->WriteInt(nRequestId >= 0 ? nRequestId : ++m_nRequestId).WriteInt(nKind).WriteString(strPath);
    return p;
  }
  std::unique_ptr<CMessage> Handle(CMessage& request) {
    std::unique_ptr<CMessage> pReply = m_pServer->HandleMessage(request);
    if (pReply) {
      EXPECT_EQ(pReply->m_nId, request.m_nId);
      EXPECT_EQ(pReply->m_To, request.m_From);
      pReply->Rewind();
    }
    return pReply;
  }
  // The reply of another server to the request.
  static SStatusReply StatusFrom(CRecordingFileServer& server, CMessage& request) {
    SStatusReply reply;
    std::unique_ptr<CMessage> p = server.HandleMessage(request);
    if (!p) return reply;
    p->Rewind();
    reply.nRequestId = p->GetInt();
    reply.nStatus = p->GetUInt();
    reply.strText = p->GetString();
    return reply;
  }
  SStatusReply Status(CMessage& request) {
    SStatusReply reply;
    std::unique_ptr<CMessage> p = Handle(request);
    if (!p) return reply;
    reply.nRequestId = p->GetInt();
    reply.nStatus = p->GetUInt();
    reply.strText = p->GetString();
    EXPECT_FALSE(p->IsFailed());
    EXPECT_EQ(reply.nRequestId, m_nRequestId);
    return reply;
  }
  std::vector<SEntry> List(int32_t nKind, const std::string& strPath) {
    std::unique_ptr<CMessage> p = Handle(*Request(MSG_FILE_LIST, nKind, strPath));
    std::vector<SEntry> entries;
    if (!p) return entries;
    EXPECT_EQ(p->GetInt(), m_nRequestId);
    const uint32_t nCount = p->GetUInt();
    for (uint32_t i = 0; i < nCount; ++i) {
      SEntry e;
      e.nIndex = p->GetInt();
      e.nParent = p->GetInt();
      e.strName = p->GetString();
      e.strFolder = p->GetString();
      e.strText = p->GetString();
      e.nDepth = p->GetUInt();
      e.bFolder = p->GetUInt();
      e.nSize = p->GetInt();
      e.nLastWrite = p->GetInt();
      entries.push_back(e);
    }
    EXPECT_FALSE(p->IsFailed());
    EXPECT_EQ(p->GetRemaining(), 0u);
    return entries;
  }
  SStatusReply Write(int32_t nKind, const std::string& strPath, const std::string& strContent, uint32_t bReplace) {
    std::unique_ptr<CMessage> p = Request(MSG_FILE_WRITE, nKind, strPath);
    p->WriteUInt(0).WriteUInt(bReplace).WriteUInt(static_cast<uint32_t>(strContent.size()));
    p->WriteBytes(strContent.data(), static_cast<uint32_t>(strContent.size()));
    return Status(*p);
  }
  // The content of a read, or "!" and the reply's text.
  std::string Read(int32_t nKind, const std::string& strPath) {
    std::unique_ptr<CMessage> p = Handle(*Request(MSG_FILE_READ, nKind, strPath));
    if (!p) return "(no reply)";
    EXPECT_EQ(p->GetInt(), m_nRequestId);
    if (p->GetUInt() != 1) return "!" + p->GetString();
    EXPECT_EQ(p->GetString(), strPath);
    const int32_t nSize = p->GetInt();
    std::string strContent(static_cast<size_t>(nSize), '\0');
    p->ReadBytes(strContent.data(), static_cast<uint32_t>(nSize));
    EXPECT_FALSE(p->IsFailed());
    EXPECT_EQ(p->GetRemaining(), 0u);
    return strContent;
  }
  std::string Content(const fs::path& path) const {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  kerneltest::CTempFolder m_root;
  std::unique_ptr<CRecordingFileServer> m_pServer;
  int32_t m_nRequestId = 1000;
};

TEST_F(WebFileManagerTest, DescriptorNamesModuleOneWithItsOwnThread) {
  CModuleDescriptor descriptor;
  EXPECT_EQ(&CWebFileManager::GetModuleDescriptor(descriptor), &descriptor);
  EXPECT_EQ(descriptor.nModuleId, 1);
  EXPECT_EQ(descriptor.GetName(), "File Server");
  EXPECT_EQ(descriptor.nFlags, 0u);
  std::unique_ptr<CBaseModule> pModule(descriptor.pfnFactory());
  EXPECT_NE(dynamic_cast<CWebFileManager*>(pModule.get()), nullptr);
}

TEST_F(WebFileManagerTest, FolderWithAFileAndASubfolderOfTwoFilesListsFourEntriesDepthFirst) {
  const fs::path top = m_root.Path() / "data" / "top";
  fs::create_directories(top / "sub");
  std::ofstream(top / "a.txt") << "12345";
  std::ofstream(top / "sub" / "x.txt") << "x";
  std::ofstream(top / "sub" / "y.txt") << "yy";

  const std::vector<SEntry> entries = List(1, "top");
  ASSERT_EQ(entries.size(), 4u);
  struct SWant {
    int32_t nIndex, nParent;
    const char* pszName;
    const char* pszFolder;
    uint32_t nDepth, bFolder;
    int32_t nSize;
  } want[] = {
      {0, -1, "a.txt", "top", 0, 0, 5},
      {1, -1, "sub", "top", 0, 1, 0},
      {2, 1, "x.txt", "top\\sub", 1, 0, 1},
      {3, 1, "y.txt", "top\\sub", 1, 0, 2},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].pszName);
    EXPECT_EQ(entries[i].nIndex, want[i].nIndex);
    EXPECT_EQ(entries[i].nParent, want[i].nParent);
    EXPECT_EQ(entries[i].strName, want[i].pszName);
    EXPECT_EQ(entries[i].strFolder, want[i].pszFolder);
    EXPECT_EQ(entries[i].strText, "");
    EXPECT_EQ(entries[i].nDepth, want[i].nDepth);
    EXPECT_EQ(entries[i].bFolder, want[i].bFolder);
    if (!want[i].bFolder) {
      EXPECT_EQ(entries[i].nSize, want[i].nSize);
    }
  }
  // The last write as the low 32 bits of its count of 100 ns since 1601.
  struct stat st;
  ASSERT_EQ(stat((top / "a.txt").c_str(), &st), 0);
  const uint64_t nCount = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
                          static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  EXPECT_EQ(static_cast<uint32_t>(entries[0].nLastWrite), static_cast<uint32_t>(nCount));

  // From the kind's folder itself the folder texts start empty.
  const std::vector<SEntry> fromRoot = List(1, "");
  ASSERT_EQ(fromRoot.size(), 5u);
  EXPECT_EQ(fromRoot[0].strName, "top");
  EXPECT_EQ(fromRoot[0].strFolder, "");
  EXPECT_EQ(fromRoot[1].strFolder, "top");
  EXPECT_EQ(fromRoot[3].strFolder, "top\\sub");
}

TEST_F(WebFileManagerTest, EmptyMissingRefusedAndLoopedFoldersListWithoutHanging) {
  fs::create_directories(m_root.Path() / "data" / "empty");
  EXPECT_TRUE(List(1, "empty").empty());
  EXPECT_TRUE(List(1, "missing").empty());
  EXPECT_TRUE(List(7, "").empty());
  EXPECT_TRUE(List(1, "../outside").empty());
  EXPECT_EQ(m_pServer->CountLabel("filerefused"), 2u);

  const fs::path loop = m_root.Path() / "data" / "loop";
  fs::create_directories(loop);
  fs::create_symlink(loop, loop / "self");
  fs::create_symlink(m_root.Path() / "outside", loop / "escape");
  std::ofstream(loop / "f.txt") << "f";
  const std::vector<SEntry> entries = List(1, "loop");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strName, "f.txt");
  EXPECT_TRUE(List(1, "loop/self").empty());
}

TEST_F(WebFileManagerTest, WriteReadAndDeleteWithTheOverwriteFlag) {
  SStatusReply reply = Write(2, "notes.txt", "first", 0);
  EXPECT_EQ(reply.nStatus, 1u);
  EXPECT_EQ(reply.strText, "notes.txt");
  EXPECT_EQ(Read(2, "notes.txt"), "first");

  reply = Write(2, "notes.txt", "second", 0);
  EXPECT_EQ(reply.nStatus, 0u);
  EXPECT_EQ(reply.strText, "File already exists:\r\n" + Folder(2) + "notes.txt");
  EXPECT_EQ(Read(2, "notes.txt"), "first");
  EXPECT_EQ(Write(2, "notes.txt", "second", 1).nStatus, 1u);
  EXPECT_EQ(Read(2, "notes.txt"), "second");

  // A binary file with every byte value, and an empty one.
  std::string strBinary;
  for (int i = 0; i < 256 * 40; ++i) strBinary += static_cast<char>(i);
  EXPECT_EQ(Write(1, "blob.bin", strBinary, 0).nStatus, 1u);
  EXPECT_EQ(Read(1, "blob.bin"), strBinary);
  EXPECT_EQ(Write(1, "empty.bin", "", 0).nStatus, 1u);
  EXPECT_EQ(Read(1, "empty.bin"), "");

  fs::create_directories(m_root.Path() / "data" / "sub");
  EXPECT_EQ(Write(1, "sub\\deep.txt", "deep", 0).nStatus, 1u);
  EXPECT_EQ(Content(m_root.Path() / "data" / "sub" / "deep.txt"), "deep");

  reply = Status(*Request(MSG_FILE_DELETE, 2, "notes.txt"));
  EXPECT_EQ(reply.nStatus, 1u);
  EXPECT_EQ(reply.strText, Folder(2) + "notes.txt");
  EXPECT_FALSE(fs::exists(m_root.Path() / "documents" / "notes.txt"));
  reply = Status(*Request(MSG_FILE_DELETE, 2, "notes.txt"));
  EXPECT_EQ(reply.nStatus, 0u);
  EXPECT_EQ(reply.strText, "Cannot find file:\r\n" + Folder(2) + "notes.txt");

  EXPECT_EQ(Read(2, "notes.txt"), "!Cannot find file:\r\n" + Folder(2) + "notes.txt");
  EXPECT_EQ(m_pServer->CountLabel("filenotfound"), 1u);
  EXPECT_EQ(m_pServer->CountLabel("filewrite"), 5u);
  EXPECT_EQ(m_pServer->CountLabel("filedelete"), 1u);
  EXPECT_EQ(m_pServer->CountLabel("filerefused"), 0u);
}

TEST_F(WebFileManagerTest, EscapesOtherKindsExecutablesAndMissingFoldersAreRefusedAndLogged) {
  fs::create_symlink(m_root.Path() / "outside", m_root.Path() / "data" / "escape");
  const fs::path program = m_root.Path() / "program" / "VelionCyclingConsole";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);

  struct SCase {
    int32_t nKind;
    const char* pszPath;
    const char* pszWriteText;  // the reply's text before the full path
  } cases[] = {
      {1, "../outside/secret.txt", "Unable to open file:\r\n"},
      {1, "/tmp/secret.txt", "Unable to open file:\r\n"},
      {1, "escape/secret.txt", "Unable to open file:\r\n"},
      {1, "..\\outside\\secret.txt", "Unable to open file:\r\n"},
      {7, "secret.txt", "Unable to open file:\r\n"},
      {0, "VelionCyclingConsole", "Unable to open file:\r\n"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszPath);
    const size_t nRefusals = m_pServer->CountLabel("filerefused");
    const SStatusReply write = Write(c.nKind, c.pszPath, "evil", 1);
    EXPECT_EQ(write.nStatus, 0u);
    EXPECT_EQ(write.strText.rfind(c.pszWriteText, 0), 0u) << write.strText;
    EXPECT_EQ(Status(*Request(MSG_FILE_DELETE, c.nKind, c.pszPath)).nStatus, 0u);
    if (c.nKind != 0) {
      EXPECT_EQ(Read(c.nKind, c.pszPath).rfind("!Cannot find file:\r\n", 0), 0u);
    }
    EXPECT_EQ(m_pServer->CountLabel("filerefused"), nRefusals + (c.nKind != 0 ? 3 : 2));
  }
  EXPECT_EQ(Content(m_root.Path() / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(Content(program), "#!/bin/sh\n");
  // The sender's address is in the log line.
  EXPECT_NE(m_pServer->m_Log.back().find("module 0x0030 of process 77"), std::string::npos) << m_pServer->m_Log.back();

  // Folders are not created by a write.
  const SStatusReply reply = Write(1, "newfolder/file.txt", "x", 1);
  EXPECT_EQ(reply.nStatus, 0u);
  EXPECT_EQ(reply.strText, "Unable to open file:\r\n" + Folder(1) + "newfolder/file.txt");
  EXPECT_FALSE(fs::exists(m_root.Path() / "data" / "newfolder"));
}

// The server's secrets are never read, written or deleted, and the data files it holds open or
// rewrites are never written or deleted, whichever kind, spelling or path reaches them.
TEST_F(WebFileManagerTest, SecretsAndTheLiveDataFilesAreRefusedWhateverPathReachesThem) {
  const fs::path data = m_root.Path() / "data";
  for (const char* psz : {"Config", "Data/Backup"}) fs::create_directories(data / psz);
  const auto Put = [](const fs::path& path, fs::perms mode) {
    std::ofstream(path) << "original";
    fs::permissions(path, mode);
  };
  const fs::perms kShared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;
  const fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  // The password is its file's name, whatever its mode says.
  Put(data / "Config" / "QXPassword", kShared);
  Put(data / "Config" / "token", kPrivate);
  Put(data / "Config" / "Server.xml", kShared);
  for (const char* psz : {"Passings.data", "Objects.data", "Objects.data-journal", "Devices.dat", "Passings.dat",
                          "notes.txt", "Backup/old.data"})
    Put(data / "Data" / psz, kShared);
  // A documents folder above the data folder reaches the same files by another path.
  CRecordingFileServer wide([this](uint32_t nKind) {
    return nKind == 2 ? m_root.Path().string() + "/" : nKind == 1 ? Folder(1) : std::string();
  });

  struct SCase {
    CRecordingFileServer* pServer;
    int32_t nKind;
    const char* pszPath;
    bool bReads, bWrites, bDeletes;
  } cases[] = {
      {m_pServer.get(), 1, "Config/QXPassword", false, false, false},
      {m_pServer.get(), 1, "Config\\.\\token", false, false, false},
      {m_pServer.get(), 1, "Config/Server.xml", true, true, true},
      {m_pServer.get(), 1, "Data/Passings.data", true, false, false},
      {m_pServer.get(), 1, "Data//Objects.data-journal", true, false, false},
      {m_pServer.get(), 1, "Data\\Devices.dat", true, false, false},
      {m_pServer.get(), 1, "Data/Passings.dat", true, false, false},
      {&wide, 2, "data/Data/Objects.data", true, false, false},
      {m_pServer.get(), 1, "Data/notes.txt", true, true, true},
      {m_pServer.get(), 1, "Data/Backup/old.data", true, true, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszPath);
    CRecordingFileServer* pServer = c.pServer;
    const auto Ask = [&](std::unique_ptr<CMessage> pRequest) { return StatusFrom(*pServer, *pRequest); };
    std::string strFull = (c.nKind == 2 ? m_root.Path().string() + "/" : Folder(1)) + c.pszPath;
    std::replace(strFull.begin(), strFull.end(), '\\', '/');
    const size_t nRefusals = pServer->CountLabel("filerefused");

    const SStatusReply read = Ask(Request(MSG_FILE_READ, c.nKind, c.pszPath));
    EXPECT_EQ(read.nStatus, c.bReads ? 1u : 0u);
    if (!c.bReads) EXPECT_EQ(read.strText, "Cannot find file:\r\n" + strFull);

    std::unique_ptr<CMessage> pWrite = Request(MSG_FILE_WRITE, c.nKind, c.pszPath);
    pWrite->WriteUInt(0).WriteUInt(1).WriteUInt(4).WriteBytes("evil", 4);
    const SStatusReply written = Ask(std::move(pWrite));
    EXPECT_EQ(written.nStatus, c.bWrites ? 1u : 0u);
    if (!c.bWrites) EXPECT_EQ(written.strText, "Unable to open file:\r\n" + strFull);

    const SStatusReply deleted = Ask(Request(MSG_FILE_DELETE, c.nKind, c.pszPath));
    EXPECT_EQ(deleted.nStatus, c.bDeletes ? 1u : 0u);
    if (!c.bDeletes) {
      EXPECT_EQ(deleted.strText, "Unable to delete file:\r\n" + strFull);
      EXPECT_EQ(Content(strFull), c.bWrites ? "evil" : "original");
    }
    EXPECT_EQ(pServer->CountLabel("filerefused"), nRefusals + !c.bReads + !c.bWrites + !c.bDeletes);
  }
  // A new file of the live folder's kinds is no more written than an old one.
  EXPECT_EQ(Write(1, "Data/Runs.data", "evil", 0).nStatus, 0u);
  EXPECT_FALSE(fs::exists(data / "Data" / "Runs.data"));
  // The refusal names the sender and why.
  EXPECT_NE(m_pServer->m_Log.back().find("a data file the running server holds"), std::string::npos)
      << m_pServer->m_Log.back();
  EXPECT_NE(m_pServer->m_Log.back().find("module 0x0030 of process 77"), std::string::npos);
}

// The settings folder (the data folder's "Config" and all beneath it) is changed only for this
// process and for peers whose link "PeerCommandsAllow" admits, by whatever kind and path it is
// reached; every peer may read it, and the rest of the folders stay open.
TEST_F(WebFileManagerTest, TheSettingsAreChangedOnlyForPeersThatMayCommandTheServer) {
  const fs::path data = m_root.Path() / "data";
  fs::create_directories(data / "Config" / "Sub");
  // A documents folder that is the settings folder itself, and one above the data folder.
  CRecordingFileServer inside([this](uint32_t nKind) {
    return nKind == 2 ? Folder(1) + "Config/" : nKind == 1 ? Folder(1) : std::string();
  });
  CRecordingFileServer wide([this](uint32_t nKind) {
    return nKind == 2 ? m_root.Path().string() + "/" : nKind == 1 ? Folder(1) : std::string();
  });
  enum ERequester { kLocal, kAdmitted, kOutside };
  const auto Stamp = [](CMessage& m, ERequester who) {
    if (who == kLocal) return;
    m.m_Origin.nAddress = 0x0900000A;  // 10.0.0.9
    m.m_Origin.bCommandsAllowed = who == kAdmitted;
  };
  struct SCase {
    CRecordingFileServer* pServer;
    int32_t nKind;
    const char* pszPath;  // relative to the data folder: "Config/..." or "Data/..."
    const char* pszAsked;
    bool bSetting;
  } cases[] = {
      {m_pServer.get(), 1, "Config/Server.xml", "Config/Server.xml", true},
      {m_pServer.get(), 1, "Config/Sub/Module0003.xml", "Config\\Sub\\Module0003.xml", true},
      {&inside, 2, "Config/Module0001.xml", "Module0001.xml", true},
      {&wide, 2, "Config/Server.xml", "data/./Config/Server.xml", true},
      {m_pServer.get(), 1, "upload.txt", "upload.txt", false},
  };
  for (const SCase& c : cases) {
    for (ERequester who : {kOutside, kAdmitted, kLocal}) {
      SCOPED_TRACE(std::string(c.pszAsked) + " by requester " + std::to_string(who));
      CRecordingFileServer* pServer = c.pServer;
      const fs::path file = data / c.pszPath;
      std::ofstream(file) << "original";
      const auto Ask = [&](std::unique_ptr<CMessage> pRequest) {
        Stamp(*pRequest, who);
        return StatusFrom(*pServer, *pRequest);
      };
      const bool bRefused = c.bSetting && who == kOutside;
      const size_t nRefusals = pServer->CountLabel("filerefused");

      EXPECT_EQ(Ask(Request(MSG_FILE_READ, c.nKind, c.pszAsked)).nStatus, 1u);
      std::unique_ptr<CMessage> pWrite = Request(MSG_FILE_WRITE, c.nKind, c.pszAsked);
      pWrite->WriteUInt(0).WriteUInt(1).WriteUInt(4).WriteBytes("evil", 4);
      const SStatusReply written = Ask(std::move(pWrite));
      EXPECT_EQ(written.nStatus, bRefused ? 0u : 1u) << written.strText;
      EXPECT_EQ(Content(file), bRefused ? "original" : "evil");
      const SStatusReply deleted = Ask(Request(MSG_FILE_DELETE, c.nKind, c.pszAsked));
      EXPECT_EQ(deleted.nStatus, bRefused ? 0u : 1u) << deleted.strText;
      EXPECT_EQ(fs::exists(file), bRefused);
      if (bRefused) {
        EXPECT_EQ(deleted.strText.rfind("Unable to delete file:\r\n", 0), 0u) << deleted.strText;
        // Logged with the peer and its link's address.
        EXPECT_EQ(pServer->CountLabel("filerefused"), nRefusals + 2);
        EXPECT_NE(pServer->m_Log.back().find("the address is not in PeerCommandsAllow"), std::string::npos)
            << pServer->m_Log.back();
        EXPECT_NE(pServer->m_Log.back().find("module 0x0030 of process 77 on computer 0000000000001234 at 10.0.0.9"),
                  std::string::npos)
            << pServer->m_Log.back();
      } else {
        EXPECT_EQ(pServer->CountLabel("filerefused"), nRefusals);
      }
    }
  }
}

TEST_F(WebFileManagerTest, ShortRequestsAndOtherIdsGetNoReply) {
  for (uint16_t nId : {MSG_FILE_LIST, MSG_FILE_READ, MSG_FILE_WRITE, MSG_FILE_DELETE}) {
    std::unique_ptr<CMessage> full = Request(nId, 1, "name.txt");
    if (nId == MSG_FILE_WRITE) full->WriteUInt(0).WriteUInt(1).WriteUInt(4).WriteBytes("data", 4);
    // Every cut of the request is answered by nothing (and writes nothing).
    for (uint32_t nCut = 0; nCut < full->GetLength(); ++nCut) {
      CMessage cut(nId, CModuleAddress(1, 0, 0));
      cut.WriteBytes(full->GetData(), nCut);
      EXPECT_EQ(m_pServer->HandleMessage(cut), nullptr) << nId << " cut at " << nCut;
    }
  }
  EXPECT_FALSE(fs::exists(m_root.Path() / "data" / "name.txt"));
  CMessage other(MSG_FILE_LIST + 1, CModuleAddress(1, 0, 0));
  other.WriteInt(1).WriteInt(1).WriteString("");
  EXPECT_EQ(m_pServer->HandleMessage(other), nullptr);
}

// While the File Server replies of all links are over their total, the rest up to twice it is
// for consoles that take their replies: a read is answered at once (a reply) or held for later
// (none) by what its console's link has taken and what it showed it carries, never by a forecast
// of its pace (a link that has shown nothing is trusted with an eighth of the reserve), and a reply takes
// at most half of what is left of the reserve.
TEST_F(WebFileManagerTest, TheReserveBeyondTheTotalServesOnlyConsolesThatTakeTheirReplies) {
  constexpr uint64_t kTotal = 4u << 20;
  std::ofstream(Folder(1) + "small.bin", std::ios::binary) << std::string(100u << 10, 's');
  std::ofstream(Folder(1) + "larger.bin", std::ios::binary) << std::string(1536u << 10, 'l');
  std::ofstream(Folder(1) + "huge.bin", std::ios::binary) << std::string(3u << 20, 'h');
  struct {
    const char* pszName;
    uint64_t nOthers;      // file replies waiting for other consoles (the console's own count too)
    uint64_t nOwnWaiting;  // its own file reply still waiting
    uint64_t nOwnOther;    // other messages still waiting for it (view rows)
    const char* pszFile;
    bool bAnswered;
    bool bShownFast = true;  // it took 1 MB at once before
  } cases[] = {
      {"within the total, a console whose reply still waits", kTotal - (1u << 20), 1u << 20, 0, "huge.bin", true},
      {"within the total, a console whose window is full", kTotal, 0, 1u << 20, "huge.bin", true},
      {"within the total, a console that has shown nothing", kTotal, 0, 0, "huge.bin", true, false},
      {"a console that took what it was sent", kTotal + 1, 0, 0, "larger.bin", true},
      {"a console that has shown nothing yet: its first read, within an eighth of the reserve", kTotal + 1, 0, 0, "small.bin", true, false},
      {"a console that has shown nothing yet: a larger first read (a hoarder's)", kTotal + 1, 0, 0, "larger.bin", false, false},
      {"more than half of what is left of the reserve", kTotal + 1, 0, 0, "huge.bin", false},
      {"half of what is left once others took some", kTotal + (2u << 20), 0, 0, "larger.bin", false},
      {"a console whose reply still waits", kTotal + 1, 70u << 10, 0, "small.bin", false},
      {"a console whose window is full", kTotal + 1, 0, 1u << 20, "small.bin", false, false},
      {"a console with a little waiting, within its window", kTotal + 1, 0, CLinkBacklog::kWindowBytes / 2, "small.bin", true},
      {"beyond the reserve", 2 * kTotal + 1, 0, 0, "small.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    auto pTotal = std::make_shared<CLinkTotal>(kTotal);
    CLinkBacklog others(64u << 20, 128u << 20, pTotal);
    auto pLink = std::make_shared<CLinkBacklog>(64u << 20, 128u << 20, pTotal);
    CRecordingFileServer server([this](uint32_t nKind) { return nKind < 3 ? Folder(static_cast<int>(nKind)) : ""; });
    if (c.bShownFast) {
      // What leaves the queue of a link without a socket is what its console took.
      pLink->Add(1u << 20);
      pLink->Release(1u << 20);
    }
    others.Add(c.nOthers, CLinkBacklog::ECharge::kFileReply);
    if (c.nOwnWaiting) pLink->Add(c.nOwnWaiting, CLinkBacklog::ECharge::kFileReply);
    if (c.nOwnOther) pLink->Add(c.nOwnOther);
    std::unique_ptr<CMessage> pRequest = Request(MSG_FILE_READ, 1, c.pszFile);
    pRequest->m_Origin.pBacklog = pLink;
    std::unique_ptr<CMessage> pReply = server.HandleMessage(*pRequest);
    EXPECT_EQ(pReply != nullptr, c.bAnswered);
    EXPECT_EQ(server.GetHeldCount(), c.bAnswered ? 0u : 1u);
    pReply.reset();
    others.Release(c.nOthers, CLinkBacklog::ECharge::kFileReply);
    if (c.nOwnWaiting) pLink->Release(c.nOwnWaiting, CLinkBacklog::ECharge::kFileReply);
    if (c.nOwnOther) pLink->Release(c.nOwnOther);
  }
}

// While the replies of all links are over their total, room that comes goes to the links in
// turn: a link served goes behind the others, so a console that asks later waits for one turn of
// the others, not for every request of the links held before it.
TEST_F(WebFileManagerTest, RoomForHeldRequestsGoesToTheLinksInTurn) {
  constexpr uint64_t kTotal = 4u << 20;
  std::ofstream(Folder(1) + "part.bin", std::ios::binary) << std::string(300u << 10, 'p');
  auto pTotal = std::make_shared<CLinkTotal>(kTotal);
  CRecordingFileServer server([this](uint32_t nKind) { return nKind < 3 ? Folder(static_cast<int>(nKind)) : ""; });
  // Other links' replies close the reserve to all.
  CLinkBacklog others(64u << 20, 128u << 20, pTotal);
  uint64_t nOthers = 2 * kTotal + 1;
  others.Add(nOthers, CLinkBacklog::ECharge::kFileReply);
  const auto setOthers = [&](uint64_t nBytes) {
    others.Release(nOthers, CLinkBacklog::ECharge::kFileReply);
    nOthers = nBytes;
    others.Add(nOthers, CLinkBacklog::ECharge::kFileReply);
  };
  std::vector<std::shared_ptr<CLinkBacklog>> links;
  const auto ask = [&](size_t nLink, int32_t nId) {
    std::unique_ptr<CMessage> pRequest = Request(MSG_FILE_READ, 1, "part.bin", nId);
    pRequest->m_Origin.pBacklog = links[nLink];
    EXPECT_EQ(server.HandleMessage(*pRequest), nullptr);
  };
  for (size_t n = 0; n < 3; ++n) {
    links.push_back(std::make_shared<CLinkBacklog>(64u << 20, 128u << 20, pTotal));
    for (int32_t i = 0; i < 4; ++i) ask(n, static_cast<int32_t>(10 * n + i));
  }
  links.push_back(std::make_shared<CLinkBacklog>(64u << 20, 128u << 20, pTotal));
  ask(3, 30);
  ASSERT_EQ(server.GetHeldCount(), 13u);
  // Room for three replies at a time, the replies sent waiting (so no link draws on the reserve):
  // the links' first requests, then the latecomer's before their second.
  const uint64_t nReply = 4 + 4 + 4 + 8 + 4 + (300u << 10);
  std::vector<std::unique_ptr<CMessage>> waiting;
  std::vector<int32_t> order;
  for (int nRound = 1; nRound <= 2; ++nRound) {
    setOthers(kTotal - (900u << 10) - static_cast<uint64_t>(nRound - 1) * 3 * nReply);
    server.OnTimer();
    for (std::unique_ptr<CMessage>& pReply : server.TakeSent()) {
      ASSERT_EQ(pReply->GetLength(), nReply);
      pReply->Rewind();
      order.push_back(pReply->GetInt());
      waiting.push_back(std::move(pReply));
    }
  }
  EXPECT_EQ(order, (std::vector<int32_t>{0, 10, 20, 30, 1, 11}));
  waiting.clear();
  others.Release(nOthers, CLinkBacklog::ECharge::kFileReply);
}

// A console that hoards looks like any console just started until its reply stays unread, so
// links that have shown no pace are answered from the reserve one at a time: the next waits
// until the one before has taken its reply, or its link has ended. Meanwhile a reply within a
// link's window, and a link that has shown its pace, do not wait.
TEST_F(WebFileManagerTest, LinksThatHaveShownNoPaceTakeTheReserveInTurn) {
  constexpr uint64_t kTotal = 4u << 20;
  std::ofstream(Folder(1) + "small.bin", std::ios::binary) << std::string(100u << 10, 's');
  std::ofstream(Folder(1) + "tiny.bin", std::ios::binary) << std::string(CLinkBacklog::kWindowBytes / 2, 't');
  auto pTotal = std::make_shared<CLinkTotal>(kTotal);
  CRecordingFileServer server([this](uint32_t nKind) { return nKind < 3 ? Folder(static_cast<int>(nKind)) : ""; });
  CLinkBacklog others(64u << 20, 128u << 20, pTotal);
  others.Add(kTotal + 1, CLinkBacklog::ECharge::kFileReply);
  std::vector<std::shared_ptr<CLinkBacklog>> links;
  for (int n = 0; n < 5; ++n) links.push_back(std::make_shared<CLinkBacklog>(64u << 20, 128u << 20, pTotal));
  const auto ask = [&](size_t nLink, int32_t nId, const char* pszFile = "small.bin") {
    std::unique_ptr<CMessage> pRequest = Request(MSG_FILE_READ, 1, pszFile, nId);
    pRequest->m_Origin.pBacklog = links[nLink];
    return server.HandleMessage(*pRequest);
  };
  const auto sentIds = [&] {
    std::vector<int32_t> ids;
    for (std::unique_ptr<CMessage>& pReply : server.TakeSent()) {
      pReply->Rewind();
      ids.push_back(pReply->GetInt());
    }
    return ids;
  };

  std::unique_ptr<CMessage> pFirst = ask(0, 1);
  ASSERT_NE(pFirst, nullptr);
  EXPECT_FALSE(ask(1, 2)) << "while the first has not taken its reply";
  EXPECT_FALSE(ask(2, 3));
  // What leaves the queue of a link without a socket is what its console took.
  links[3]->Add(1u << 20);
  links[3]->Release(1u << 20);
  EXPECT_TRUE(ask(3, 4)) << "a console that has shown its pace";
  EXPECT_TRUE(ask(4, 5, "tiny.bin")) << "a reply within the link's window";
  server.OnTimer();
  EXPECT_EQ(sentIds(), std::vector<int32_t>{}) << "the first has not taken its reply";

  pFirst.reset();
  server.OnTimer();
  std::vector<std::unique_ptr<CMessage>> second = server.TakeSent();
  ASSERT_EQ(second.size(), 1u) << "the first took its reply: the next, and only it";
  second.front()->Rewind();
  const int32_t nSecond = second.front()->GetInt();
  EXPECT_EQ(nSecond, 2);
  // Its link ends without taking it: the turn goes on.
  links[1]->Close();
  server.OnTimer();
  EXPECT_EQ(sentIds(), std::vector<int32_t>{3});
  second.clear();
  EXPECT_EQ(server.GetHeldCount(), 0u);
  others.Release(kTotal + 1, CLinkBacklog::ECharge::kFileReply);
}

}  // namespace
