// The folder text of a backup or restore request is a linked console's outside input. Whatever
// its bytes, an accepted folder lies beneath its root: the text's resolution names a path
// below the root without "..", and the folder opened on disk (made when the first byte asks) is
// really inside the root's tree, whatever links lie beneath the root; a sentinel folder beside
// the roots, reachable through links and "..", stays empty.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "datamanager/BackupFolder.h"

namespace fs = std::filesystem;

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

std::string RealPath(const std::string& strPath) {
  char sz[PATH_MAX];
  return realpath(strPath.c_str(), sz) ? std::string(sz) : std::string();
}

struct STree {
  fs::path base;
  std::vector<std::string> roots;

  STree() {
    char sz[] = "/tmp/velion-fuzz-backup-XXXXXX";
    Check(mkdtemp(sz) != nullptr);
    base = sz;
    fs::create_directories(base / "outside");
    fs::create_directories(base / "Backups" / "Race" / "R1");
    fs::create_directories(base / "media" / "stick");
    std::error_code ec;
    fs::create_directory_symlink(base / "outside", base / "Backups" / "out", ec);
    fs::create_directory_symlink(base / "Backups" / "Race", base / "Backups" / "in", ec);
    fs::create_directory_symlink("../../outside", base / "media" / "stick" / "up", ec);
    roots = backupfolder::ParseRoots("Backups;" + (base / "media").string(), base.string());
  }
  ~STree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

STree& Tree() {
  static STree tree;
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  STree& tree = Tree();
  if (nSize == 0) return 0;
  const bool bCreate = pData[0] & 1;
  std::string strText(reinterpret_cast<const char*>(pData + 1), nSize - 1);
  // Absolute texts reach the fixture's roots rather than the machine's.
  if (pData[0] & 2) strText = tree.base.string() + "/" + strText;

  backupfolder::SResolved resolved;
  std::string strWhy;
  if (backupfolder::Resolve(strText, tree.roots, resolved, strWhy)) {
    Check(resolved.nRoot < tree.roots.size() && !resolved.names.empty());
    const std::string& strRoot = tree.roots[resolved.nRoot];
    Check(resolved.strPath.compare(0, strRoot.size() + 1, strRoot + "/") == 0);
    for (const std::string& strName : resolved.names)
      Check(!strName.empty() && strName != "." && strName != ".." &&
            strName.find_first_of(std::string("/\\\0", 3)) == std::string::npos);
  } else {
    Check(!strWhy.empty());
  }

  // Making folders is limited to short texts, so the tree stays small.
  CBackupFolder folder;
  if (folder.Open(strText, tree.roots, bCreate && nSize < 24)) {
    const std::string strReal = RealPath("/proc/self/fd/" + std::to_string(folder.GetHandle()));
    bool bInside = false;
    for (const std::string& strRoot : tree.roots) {
      const std::string strRealRoot = RealPath(strRoot);
      bInside |= !strRealRoot.empty() && strReal.compare(0, strRealRoot.size() + 1, strRealRoot + "/") == 0;
    }
    Check(bInside);
  }
  Check(fs::is_empty(tree.base / "outside"));
  return 0;
}
