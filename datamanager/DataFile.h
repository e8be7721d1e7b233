#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class CDatablock;
class CZBLogWriter;

// Where the data files' saves go while a backup takes the data as memory holds it
// (CDataFiles::SetSink): write gets a file's whole image under its name, copy a file that must
// go as it is on disk (one that failed to load and stays in place). Each returns false with the
// reason in its text.
struct SDataFileSink {
  std::function<bool(const std::string& strName, const CDatablock& image, std::string& strError)> write;
  std::function<bool(const std::string& strPath, const std::string& strName, std::string& strError)> copy;
  // The first failure, for the backup's report.
  std::string strError;
};

// The Data Manager's folders and the reports that every data file shares. The data folder
// ("<data folder>Data/") holds one file per list; the backup folder ("Data/Backup/") takes
// the copies of the lists that fall back to it and the files a restore replaced.
class CDataFiles {
 public:
  // Written into every data file; a file with a higher word is refused.
  static constexpr uint32_t kVersionWord = 0x04030000;
  // The largest list image that is read whole.
  static constexpr uint64_t kMaxImage = 256u << 20;

  // Both folders end with '/'. pLog (the Data Manager) receives every item; it must outlive
  // this object.
  CDataFiles(CZBLogWriter* pLog, std::string strDataFolder, std::string strBackupFolder,
             uint32_t nVersion = kVersionWord);
  CDataFiles(const CDataFiles&) = delete;
  CDataFiles& operator=(const CDataFiles&) = delete;

  const std::string& GetDataFolder() const { return m_strDataFolder; }
  const std::string& GetBackupFolder() const { return m_strBackupFolder; }
  uint32_t GetVersion() const { return m_nVersion; }

  // A data file that could not be written (bWrite) or opened: a warning box (its text on
  // standard error) and, at priority 10, "Failed to write [ <path> ]." with label "failwrite",
  // followed by " Data is saved in backup directory." only when bSavedInBackup, or
  // "Failed to open [ <path> ] for writing." with label "failopen" (the system's own text,
  // kept although a load now only reads); the system's reason, when given, follows in brackets,
  // in the log item and in the warning alike.
  void ReportFileFailure(const std::string& strPath, const std::string& strName, bool bWrite,
                         bool bSavedInBackup = false, const std::string& strReason = "");
  // A data file not written because what it would name is not on disk yet (CDataFile's
  // before-write check): the warning and, at priority 10, "[ <path> ] is not written yet: <why>"
  // with label "failwrite". No disk is blamed that may have room.
  void ReportHeldBack(const std::string& strPath, const std::string& strWhy);
  // A file's failing save is told when it starts failing; the saves that try it again say
  // nothing more but while this is set (the Data Manager's minute's save), until one takes it.
  void SetRetelling(bool bRetelling) { m_bRetelling = bRetelling; }
  bool IsRetelling() const { return m_bRetelling; }
  // Gives the owner write access again to a file that lacks it, logging
  // "Read-only attribute on [ <path> ] removed." (label "readonlyremove", priority 100).
  // True when it did.
  bool ClearReadOnly(const std::string& strPath);

  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const;
  // While set, every CDataFile::Save writes its image into the sink (kCopied), whether or not
  // it changed, and leaves the changed flag, the file and any conversion as they are. The sink
  // must outlive its use; null ends it.
  void SetSink(SDataFileSink* pSink) { m_pSink = pSink; }
  SDataFileSink* GetSink() const { return m_pSink; }
  // The lists (their names in reports) whose data file could not be written by their last
  // save, so that memory holds changes the disk does not; in name order.
  void SetUnsaved(const std::string& strName, bool bUnsaved);
  const std::set<std::string>& GetUnsaved() const { return m_unsaved; }
  // Where the warning boxes go; by default a line "<product>: <caption>: <text>" on standard
  // error. Tests catch them here.
  void SetWarningSink(std::function<void(const std::string& strCaption, const std::string& strText)> sink) {
    m_warn = std::move(sink);
  }

 private:
  CZBLogWriter* m_pLog;
  std::string m_strDataFolder;
  std::string m_strBackupFolder;
  uint32_t m_nVersion;
  std::function<void(const std::string&, const std::string&)> m_warn;
  SDataFileSink* m_pSink = nullptr;
  std::set<std::string> m_unsaved;
  bool m_bRetelling = false;
};

// Where a list's save goes when its data file cannot be written.
enum class EDataFileKind {
  kPlain,       // nowhere: the failure is reported, the changed flag stays (tracks, events, runs, merges)
  kBackupCopy,  // a copy into the backup folder, reported; the flag stays as well, since no load
                // reads that copy (settings, championships, transponder translations, fields)
};

// What a list's data file is.
struct SDataFileSpec {
  std::string strFileName;  // in the data folder, "Tracks.data"
  std::string strName;      // the list's name in reports, "Tracks"
  std::string strLoadError; // the list's error text, "Error loading track data. "
  EDataFileKind eKind = EDataFileKind::kPlain;
  std::string strBackupName;  // kBackupCopy: the copy's name in the backup folder (empty: strFileName)
  std::string strWriteName;   // the list's name in the report of a failed write (empty: strName)
  std::string strLegacyName;  // an older file read in place of this one while it exists
  bool bMissingIsNotFound = true;  // a missing file stops with "Not found", else "Length is zero"
};

// Why a load stopped. Only kNotFound and kLengthZero leave the file where it is: every other
// file that was there is moved aside before the list's defaults can be saved over it.
enum class EDataFileStop { kNone, kNotFound, kLengthZero, kPermissions, kNewer, kTooLarge, kUnreadable, kCutShort, kContent };

struct SDataFileLoad {
  EDataFileStop eStop = EDataFileStop::kNone;
  std::string strStop;     // the stop text, empty when loaded
  uint32_t nVersion = 0;   // the version word of the file that was read
  bool bLegacy = false;    // it was the older file: converted by the next successful save
  bool IsLoaded() const { return eStop == EDataFileStop::kNone; }
};

// kCopied: the image went into the sink of a backup (CDataFiles::SetSink), not into the file.
enum class EDataFileSave { kUnchanged, kSaved, kFailed, kCopied };

// The data file of one list: the one routine with which every list saves its image and loads
// it back. The image is the u32 version word, then the list's content (its reader and writer).
//
// Load(read, restart):
//   - removes what a killed save left behind, then reads the older file (when the spec names
//     one and it exists) or else the data file: whole, with read access only, creating nothing;
//   - stops with "Not found" or "Length is zero" for a missing or empty file, "Permissions
//     are wrong" (with a "failopen" report) for one this user may not read, "File is newer
//     than current version" for a version word above this program's, "File is cut short" when
//     the reader ran past the end, or the reader's own text;
//   - logs "<load error><stop text>" (label "datamanager", priority 100) on any stop, and then
//     moves the file aside (platform::MoveFileAside) with a priority-10 "fileaside" item.
//     When it cannot be moved, the list is not saved until a later load succeeds, so that its
//     defaults never replace it.
//   - when the older file fails, it is moved aside as well, restart() lets the list drop what it
//     read, and the data file is loaded instead.
//   The reader gets the image positioned behind the version word and that word; it returns an
//   empty text when it took the content, else its stop text. What it read before a stop stays
//   in the list (the list's own rule).
//
// Save(bChanged, bOnlyWhenChanged, write):
//   - does nothing (kUnchanged) when only changes are to be saved and there are none, and no
//     conversion from the older file waits;
//   - leaves the file alone (kUnchanged, bChanged cleared) when the image is the one the file
//     holds: the one it was loaded from or last written with;
//   - writes the version word and the content through platform::WriteFileAtomically; success
//     clears bChanged and, after a conversion, removes the older file only then;
//   - on failure reports (CDataFiles::ReportFileFailure) and keeps bChanged set; kBackupCopy
//     lists write the copy into the backup folder first. Only the first failure of a failing
//     period is reported, and the saves while CDataFiles::IsRetelling: the others only try again.
//
// Use on the Data Manager's thread only; the CDataFiles must outlive the file.
class CDataFile {
 public:
  using Reader = std::function<std::string(CDatablock& image, uint32_t nVersion)>;
  using Writer = std::function<void(CDatablock& image)>;

  CDataFile(CDataFiles& files, SDataFileSpec spec);

  SDataFileLoad Load(const Reader& read, const std::function<void()>& restart = nullptr);
  EDataFileSave Save(bool& bChanged, bool bOnlyWhenChanged, const Writer& write);

  // Called just before the file is written (not when its image is unchanged): what the file
  // will name must be on disk first. False, with the reason, refuses the write: the save fails
  // and is reported with that reason (CDataFiles::ReportHeldBack).
  void SetBeforeWrite(std::function<bool(std::string& strWhy)> before) { m_beforeWrite = std::move(before); }

  const SDataFileSpec& GetSpec() const { return m_spec; }
  std::string GetPath() const { return m_files.GetDataFolder() + m_spec.strFileName; }
  // A file that failed to load could not be moved aside: saving is refused.
  bool IsKept() const { return m_bKeep; }
  bool IsConversionPending() const { return m_bConversionPending; }

  static const char* StopText(EDataFileStop eStop);

 private:
  SDataFileLoad LoadFrom(const std::string& strPath, const Reader& read);
  EDataFileSave SaveInto(SDataFileSink& sink, const Writer& write);
  EDataFileSave SaveFile(bool& bChanged, bool bOnlyWhenChanged, const Writer& write);
  // Whether a failed save is to be told (see Save), marking it told.
  bool TellFailure();
  // Moves a file that failed to load out of the way; false when it stays.
  bool MoveAside(const std::string& strPath, const std::string& strStop);

  CDataFiles& m_files;
  SDataFileSpec m_spec;
  bool m_bKeep = false;
  bool m_bConversionPending = false;
  std::function<bool(std::string&)> m_beforeWrite;
  // The last save failed and said so.
  bool m_bFailureTold = false;
  // The image the data file holds, as loaded or last written; unknown when m_bOnDiskKnown is
  // clear (never loaded, a file that did not load, the older file read in its place).
  std::vector<uint8_t> m_onDisk;
  bool m_bOnDiskKnown = false;
};
