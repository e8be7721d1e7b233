#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/ModuleDescriptor.h"
#include "platform/ConfinedFile.h"

// The File Server (module 1): lets any module, in practice a linked console, list a folder
// tree, read, write and delete files below the program folder (kind 0), the data folder (1) or
// the documents folder (2). It keeps no state between requests and answers each one to its
// sender. All integers little-endian, texts as u32 byte count and bytes:
//
//   MSG_FILE_LIST    i32 request id, i32 kind, text path
//                    -> i32 request id, u32 count, per entry: i32 index, i32 parent index (-1
//                       in the requested folder), text name, text folder ('\'-joined path of
//                       the folder that holds it), text (empty), u32 depth, u32 folder flag,
//                       i32 size (low 32 bits), i32 last write (low 32 bits of its count of
//                       100 ns since 1601); depth first, each folder in name order
//   MSG_FILE_READ    i32 request id, i32 kind, text path
//                    -> i32 request id, u32 1, text path, i32 size, the bytes
//                    -> i32 request id, u32 0, text "Cannot find file:\r\n" + full path (or
//                       "Unable to read file:\r\n" when it exists but cannot be read whole)
//   MSG_FILE_WRITE   i32 request id, i32 kind, text path, u32 (ignored), u32 replace flag,
//                    u32 count and the bytes
//                    -> i32 request id, u32 1, text path
//                    -> i32 request id, u32 0, text "File already exists:\r\n" or "Unable to
//                       open file:\r\n" + full path
//   MSG_FILE_DELETE  i32 request id, i32 kind, text path
//                    -> i32 request id, u32 1, text full path
//                    -> i32 request id, u32 0, text "Cannot find file:\r\n" or "Unable to
//                       delete file:\r\n" + full path
//
// What a peer can reach: only the three kinds (another kind is refused, never the working
// folder); a path resolves beneath its kind's folder ('\' read as '/'; absolute paths, "..",
// NUL and symbolic links refused). A read takes a regular file whole and refuses one of
// "MaxReadBytes" or more (settings file, default just below the link's frame cap; never 2 GiB,
// the size field's limit). A write is atomic and goes only into an existing folder; neither a
// write nor a delete touches an executable file, so a console can never replace a program that
// the server starts. Writes and deletes in the program folder (language files are uploaded so)
// are refused when "ProgramFolderWrites" is "refuse". The settings that guard the server, the
// data folder's "Config" and everything beneath it, are written and deleted only for this
// process's modules and for peers that the kernel's "PeerCommandsAllow" admits (the verdict
// the link stamped on the request); every peer may read them. A listing follows no link, goes
// at most kMaxListDepth levels deep and stops at kMaxListEntries entries or kMaxListBytes of
// reply. Writes, deletes and every refusal are logged with the sender and its link's address.
//
// A peer whose link has more than its bound waiting to be sent (CLinkBacklog) is answered only
// as its link takes what waits: its requests are held, in the order they came, and served at
// the next message or timer tick (every 100 ms while any are held) that finds its link within
// the bound; those of a link that has ended are dropped. While the File Server replies waiting
// on all links together are over their total ("LinkFileTotal"), the rest, up to twice the total
// (CLinkTotal), is a reserve for peers that take their replies: a peer is answered from it only
// while none of its file replies waits to be sent and its link's window has room (it has
// acknowledged what it was sent: CLinkBacklog::GetWindow), and a read only when its reply takes
// at most what its link carries in kReserveCarryMillis at the rate its window follows (an eighth of
// the reserve before it has shown any, one such link at a time until it has taken its reply, the
// others meanwhile their windows)
// and half of what is left of the reserve. Every other request waits, in its turn, for the
// total. So peers that hoard, or take a large reply over many minutes, never keep the reserve
// from peers that read, whatever order they ask in, and a peer that reads is answered as soon
// as its link has taken what it was sent, with no measure of its link to wait for. Held requests
// are served one link after the other, a link served going behind the others, so that no peer's
// request waits behind the hoard of links held before it. Each reply to a peer is charged on its
// link's backlog as soon as it is built. The link counts its peer's requests until they are
// answered and reads no more of them while CLinkBacklog::kMaxRequests (or the bound in bytes)
// wait, so the hold is bounded without refusing any request: each is answered in its turn.
//
// What the server keeps to itself, whichever kind and path reach it: its secrets (the
// appliance password "Config/QXPassword" of the data folder, and any file that only its owner
// may read, mode 0600, as the server writes its secrets) are never read, written or deleted;
// the files the running server holds open or rewrites ("Data/*.data" with the store's journal,
// "Data/Devices.dat", "Data/Passings.dat") may be read, for an export, but are never written
// or deleted. A refusal answers with the request's failure text and is logged.
class CWebFileManager : public CBaseModule {
 public:
  static constexpr uint16_t kModuleId = 1;
  static constexpr const char* kModuleName = "File Server";
  static constexpr const char* kKeyProgramFolderWrites = "ProgramFolderWrites";
  static constexpr const char* kKeyMaxReadBytes = "MaxReadBytes";
  static constexpr uint32_t kDefaultMaxReadBytes = (256u << 20) - (1u << 20);
  static constexpr uint32_t kMaxListDepth = 32;
  static constexpr uint32_t kMaxListEntries = 65536;
  static constexpr uint32_t kMaxListBytes = 64u << 20;
  // The timer's period, and its period while requests are held.
  static constexpr uint32_t kIdleTimerMs = 1000;
  static constexpr uint32_t kHeldTimerMs = 100;
  // The appliance password's file in the data folder's "Config".
  static constexpr const char* kSecretFileName = "QXPassword";

  // The folder of a kind (ending with '/'); empty when there is none.
  using FolderLookup = std::function<std::string(uint32_t nKind)>;

  // On the folders of the program's product record.
  CWebFileManager();
  explicit CWebFileManager(FolderLookup folders);
  ~CWebFileManager() override;

  // Fills the descriptor (module 1, "File Server", own thread) and returns it.
  static CModuleDescriptor& GetModuleDescriptor(CModuleDescriptor& descriptor);
  static CBaseModule* Create();

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override;
  void SendToClients(const CMessage& /*message*/, uint32_t /*nValue*/) override {}
  void OnStart() override;
  void OnTimer() override { ServeHeld(); }

  // Requests held for peers whose links have too much waiting.
  size_t GetHeldCount() const;

 private:
  struct SListBudget;
  // The held requests of one link, oldest first; each keeps its count on the link's backlog.
  struct SHeld {
    std::shared_ptr<CLinkBacklog> pBacklog;
    std::deque<std::unique_ptr<CMessage>> requests;
  };
  // The head that every request begins with, and where it points.
  struct SFileRequest {
    int32_t nRequestId = 0;
    int32_t nKind = 0;
    std::string strPath;
    std::string strFolder;  // empty for a kind that is not served
    std::string strFull;
  };

  // False when the request is short.
  bool ReadRequest(CMessage& request, SFileRequest& file) const;
  // A write or delete of a kind not served, in the program folder while that is closed, or in
  // the settings folder for a peer that may not command the server: logged, true.
  bool IsChangeRefused(const CMessage& request, const SFileRequest& file, const char* pszWhat);
  // The data folder's "Config"; empty when there is no data folder.
  std::string SettingsFolder() const;
  // Whether the request's file lies in the settings folder or beneath it, by whatever kind
  // and path: the folders on its way are told by identity.
  bool IsInSettingsFolder(const SFileRequest& file) const;

  // The reply to a request of the four kinds; null for another id or a short request, and, with
  // bLater set, for a read whose reply would be larger than nMaxReply (nothing is made of it).
  std::unique_ptr<CMessage> Answer(CMessage& request, uint64_t nMaxReply, bool& bLater);
  // How large a reply a peer of that link is given now (0: none, kAnySize: any): none while its
  // link is over its bound; any while the File Server replies of all links are within their
  // total; beyond it, up to twice it, at most what the link carries in kReserveCarryMillis (an eighth of
  // the reserve before it has shown any) and half of what is left of the reserve, and only
  // while none of the peer's file replies waits and its link's window has room.
  // bUnshown: the reply would be one of the reserve for a link that has shown no pace.
  static constexpr uint64_t kAnySize = UINT64_MAX;
  uint64_t Allowance(const std::shared_ptr<CLinkBacklog>& pBacklog, bool& bUnshown) const;
  // Whether a link that has shown no pace took the reserve's turn for such links and has not
  // taken its reply yet.
  bool IsUnshownTurnTaken() const;
  // What a reply from the reserve may take of its link's time at most.
  static constexpr int64_t kReserveCarryMillis = 10000;
  // Of the reserve, the share a reply may take for a link that has shown no pace yet.
  static constexpr uint64_t kUnshownShare = 8;
  // Holds the request (the container's message is left without its wish for a reply, which
  // comes later).
  void Hold(SHeld& held, CMessage& request);
  // Serves what the links now take; drops what ended links asked.
  void ServeHeld();
  void TuneTimer();
  std::unique_ptr<CMessage> OnListFiles(CMessage& request);
  std::unique_ptr<CMessage> OnReadFile(CMessage& request, uint64_t nMaxReply, bool& bLater);
  std::unique_ptr<CMessage> OnWriteFile(CMessage& request);
  std::unique_ptr<CMessage> OnDeleteFile(CMessage& request);
  // Writes the entries of the folder and, depth first, of its subfolders; the number written.
  uint32_t ListFolder(int32_t& nCounter, int32_t nParent, uint32_t nDepth, const platform::CConfinedFolder& folder,
                      const std::string& strRelative, CMessage& reply, SListBudget& budget);

  // The kind's folder; empty for a kind other than 0, 1 or 2.
  std::string FolderOf(int32_t nKind) const;
  // The folder and the path as a text for replies and the log.
  static std::string FullPath(const std::string& strFolder, const std::string& strPath);
  void Refuse(const CMessage& request, const char* pszWhat, const std::string& strPath, const std::string& strWhy);
  // The guard of a request: it refuses the secrets, and for a change also the files the running
  // server holds. pWhy gets the reason of a refusal.
  platform::ConfinedGuard GuardFor(bool bChange, std::string* pWhy) const;

  FolderLookup m_Folders;
  std::list<SHeld> m_held;
  // The link last answered from the reserve before it had shown its pace. A console that hoards
  // looks like any new console until its reply stays, so such links take the reserve in turn:
  // the next is answered once this one has taken its reply or has ended (given up when it takes
  // nothing for the send time).
  std::weak_ptr<CLinkBacklog> m_pUnshownTurn;
  bool m_bFastTimer = false;
  bool m_bRefuseProgramFolderWrites = false;
  uint32_t m_nMaxReadBytes = kDefaultMaxReadBytes;
};
