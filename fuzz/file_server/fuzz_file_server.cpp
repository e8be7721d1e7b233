// File Server requests are a linked console's outside input. Whatever a request holds, the
// File Server answers with a well-formed reply or none, and nothing outside its three folders
// is ever read, written or removed: a sentinel folder beside them, reached through links and
// "..", must stay as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/WebFileManager.h"

namespace fs = std::filesystem;

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

class CQuietFileServer : public CWebFileManager {
 public:
  using CWebFileManager::CWebFileManager;
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

struct STree {
  fs::path root;
  std::unique_ptr<CQuietFileServer> pServer;

  STree() {
    char sz[] = "/tmp/velion-fuzz-files-XXXXXX";
    Check(mkdtemp(sz) != nullptr);
    root = sz;
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "sentinel") << "sentinel";
    Reset();
    pServer = std::make_unique<CQuietFileServer>([this](uint32_t nKind) {
      static const char* const kFolders[] = {"program", "data", "documents"};
      return nKind < 3 ? (root / kFolders[nKind]).string() + "/" : std::string();
    });
  }
  ~STree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The three folders as they start: files, a subfolder, links out and a loop.
  void Reset() {
    for (const char* psz : {"program", "data", "documents"}) {
      const fs::path folder = root / psz;
      std::error_code ec;
      fs::remove_all(folder, ec);
      fs::create_directories(folder / "sub");
      std::ofstream(folder / "a.txt") << "alpha";
      std::ofstream(folder / "sub" / "b.txt") << "beta";
      fs::create_symlink(root / "outside", folder / "out", ec);
      fs::create_symlink(root / "outside" / "sentinel", folder / "s", ec);
      fs::create_symlink(folder, folder / "sub" / "loop", ec);
    }
  }
  void CheckOutside() const {
    std::ifstream f(root / "outside" / "sentinel", std::ios::binary);
    std::string strText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Check(strText == "sentinel");
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root / "outside")) n += !entry.path().empty();
    Check(n == 1);
  }
};

STree& Tree() {
  static STree tree;
  return tree;
}

// A reply's head: the request id, then for everything but a listing a status and a text.
void CheckReply(uint16_t nId, CMessage& reply) {
  reply.Rewind();
  reply.GetInt();
  if (nId == MSG_FILE_LIST) {
    const uint32_t nCount = reply.GetUInt();
    for (uint32_t i = 0; i < nCount; ++i) {
      reply.GetInt();
      reply.GetInt();
      reply.GetString();
      reply.GetString();
      reply.GetString();
      reply.GetUInt();
      reply.GetUInt();
      reply.GetInt();
      reply.GetInt();
    }
  } else {
    const uint32_t nStatus = reply.GetUInt();
    Check(nStatus <= 1);
    reply.GetString();
    if (nId == MSG_FILE_READ && nStatus == 1) {
      const int32_t nSize = reply.GetInt();
      Check(nSize >= 0 && static_cast<uint32_t>(nSize) == reply.GetRemaining());
      reply.Seek(reply.GetLength());
    }
  }
  Check(!reply.IsFailed() && reply.GetRemaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t kIds[] = {MSG_FILE_LIST, MSG_FILE_READ, MSG_FILE_WRITE, MSG_FILE_DELETE};
  static unsigned s_nRuns = 0;
  if (size == 0) return 0;
  STree& tree = Tree();
  const uint16_t nId = kIds[data[0] & 3];
  CMessage request(nId, CModuleAddress(1, 0, 0));
  request.SetSource(CModuleAddress(0x30, 77, 0x1234));
  request.WriteBytes(data + 1, static_cast<uint32_t>(size - 1));
  std::unique_ptr<CMessage> pReply = tree.pServer->HandleMessage(request);
  if (pReply) CheckReply(nId, *pReply);
  tree.CheckOutside();
  // Writes pile up files; the folders start afresh now and then.
  if (++s_nRuns % 512 == 0) tree.Reset();
  return 0;
}
