/*
 * Loads and saves one list's file as a version word followed by content that the list reads and
 * writes through callbacks. A file that cannot be loaded is moved aside; if even that fails,
 * m_bKeep blocks saving so that the defaults in memory never replace it. A save builds the whole
 * image first, compares it with the last one known to be on disk, and only then writes. The
 * caller's changed flag is reset only when the disk holds the image, so a failed save stays due.
 * CDataFiles holds what the files share: folders, version, reports, the sink and the names not
 * saved.
 */
#include "datamanager/DataFile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/Datablock.h"
#include "foundation/Languages.h"
#include "kernel/Package.h"
#include "kernel/ZBLogWriter.h"
#include "platform/AtomicFile.h"
#include "platform/FileTransfer.h"

namespace {

// Falls back to a fixed name so that warnings can be given while no package exists.
std::string ProductName() {
  const CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetProductName() : std::string("Velion Cycling");
}

}  // namespace

// --- the folders and reports --------------------------------------------------------------------

CDataFiles::CDataFiles(CZBLogWriter* pLog, std::string strDataFolder, std::string strBackupFolder, uint32_t nVersion)
    : m_pLog(pLog),
      m_strDataFolder(std::move(strDataFolder)),
      m_strBackupFolder(std::move(strBackupFolder)),
      m_nVersion(nVersion) {
  m_warn = [](const std::string& strCaption, const std::string& strText) {
    std::string strLine = ProductName() + ": " + strCaption + ": " + strText;
    // Line breaks in translated texts become spaces, which keeps each warning on one line of
    // standard error.
    std::replace(strLine.begin(), strLine.end(), '\n', ' ');
    strLine += "\n";
    std::fputs(strLine.c_str(), stderr);
    std::fflush(stderr);
  };
}

void CDataFiles::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const {
  if (m_pLog) m_pLog->Log(strLabel, strText, nPriority, 0);
}

// Builds two texts: an English line for the log and a translated one for the warning. The reason,
// if there is one, is added to both.
void CDataFiles::ReportFileFailure(const std::string& strPath, const std::string& strName, bool bWrite,
                                   bool bSavedInBackup, const std::string& strReason) {
  const CLanguages& languages = CLanguages::GetInstance();
  const std::string strCaption = languages.Translate("lgTitle_Server_Warning", ProductName().c_str());
  std::string strText, strLine;
  if (bWrite) {
    strLine = "Failed to write [ " + strPath + " ].";
    if (bSavedInBackup) strLine += " Data is saved in backup directory.";
    // The box may say the data is in the backup folder only when it is.
    strText = languages.Translate(bSavedInBackup ? "lgMsgWarning_Failed_to_Write_File" : "lgMsgWarning_Failed_to_Open_File",
                                  strPath.c_str(), strName.c_str());
  } else {
    strLine = "Failed to open [ " + strPath + " ] for writing.";
    strText = languages.Translate("lgMsgWarning_Failed_to_Open_File", strPath.c_str(), strName.c_str());
  }
  // Standard error is where an operator without a console learns why: it gets the reason too.
  if (!strReason.empty()) {
    strLine += " (" + strReason + ")";
    strText += " (" + strReason + ")";
  }
  Log(bWrite ? "failwrite" : "failopen", strLine, 10);
  if (m_warn) m_warn(strCaption, strText);
}

void CDataFiles::ReportHeldBack(const std::string& strPath, const std::string& strWhy) {
  const std::string strLine = "[ " + strPath + " ] is not written yet: " + strWhy + ".";
  Log("failwrite", strLine, 10);
  if (m_warn)
    m_warn(CLanguages::GetInstance().Translate("lgTitle_Server_Warning", ProductName().c_str()), strLine);
}

// Marks are kept by name, so repeating one changes nothing, and two files sharing a name would
// clear each other's mark.
void CDataFiles::SetUnsaved(const std::string& strName, bool bUnsaved) {
  if (bUnsaved)
    m_unsaved.insert(strName);
  else
    m_unsaved.erase(strName);
}

// False means that no attribute was removed, which is a failure only when an error text came with
// it; only then is it logged.
bool CDataFiles::ClearReadOnly(const std::string& strPath) {
  std::string strError;
  if (!platform::ClearOwnerReadOnly(strPath, &strError)) {
    if (!strError.empty()) Log("readonlyremove", strError, 50);
    return false;
  }
  Log("readonlyremove", "Read-only attribute on [ " + strPath + " ] removed.", 100);
  return true;
}

// --- one list's file ----------------------------------------------------------------------------

CDataFile::CDataFile(CDataFiles& files, SDataFileSpec spec) : m_files(files), m_spec(std::move(spec)) {}

const char* CDataFile::StopText(EDataFileStop eStop) {
  switch (eStop) {
    case EDataFileStop::kNone: return "";
    case EDataFileStop::kNotFound: return "Not found";
    case EDataFileStop::kLengthZero: return "Length is zero";
    case EDataFileStop::kPermissions: return "Permissions are wrong";
    case EDataFileStop::kNewer: return "File is newer than current version";
    case EDataFileStop::kTooLarge: return "File is too large";
    case EDataFileStop::kUnreadable: return "File cannot be read";
    case EDataFileStop::kCutShort: return "File is cut short";
    case EDataFileStop::kContent: return "File content is not valid";
  }
  return "";
}

// Resets what an earlier load or save left behind, then tries the older file first if the spec
// names one. The current file is read only when there is no older one or it did not load.
SDataFileLoad CDataFile::Load(const Reader& read, const std::function<void()>& restart) {
  m_bKeep = false;
  m_bConversionPending = false;
  // Without this, the next save could match an image from before the load and skip a write that is
  // due.
  m_bOnDiskKnown = false;
  m_onDisk.clear();
  // Only this thread writes these files, and nothing is being written now.
  platform::RemoveLeftoverTemporaries(m_files.GetDataFolder(), m_spec.strFileName);
  if (m_spec.eKind == EDataFileKind::kBackupCopy)
    platform::RemoveLeftoverTemporaries(m_files.GetBackupFolder(),
                                        m_spec.strBackupName.empty() ? m_spec.strFileName : m_spec.strBackupName);

  if (!m_spec.strLegacyName.empty()) {
    // Folder and name are joined as they are, so the folder strings must end with a separator.
    const std::string strLegacy = m_files.GetDataFolder() + m_spec.strLegacyName;
    std::error_code ec;
    // The link itself is tested, not its target, so a dangling link counts as present and its
    // failure to load is reported.
    if (std::filesystem::exists(std::filesystem::symlink_status(strLegacy, ec))) {
      SDataFileLoad result = LoadFrom(strLegacy, read);
      if (result.IsLoaded()) {
        result.bLegacy = true;
        // Makes the next save write even if nothing changed, and lets that save remove the older
        // file.
        m_bConversionPending = true;
        return result;
      }
      // The older file is out of the way (or stays, read again at the next start); what it
      // gave goes, and the current file is read as if there had been no older one.
      m_bKeep = false;
      // Drops the records the older file gave before it failed; otherwise they would mix with
      // those of the current file.
      if (restart) restart();
    }
  }
  return LoadFrom(GetPath(), read);
}

SDataFileLoad CDataFile::LoadFrom(const std::string& strPath, const Reader& read) {
  SDataFileLoad result;
  // The common end of every failed load: it records the stop, logs it and gets the file out of the
  // way. An empty text means the standard one for that stop.
  auto stop = [&](EDataFileStop eStop, const std::string& strText) {
    result.eStop = eStop;
    result.strStop = strText.empty() ? StopText(eStop) : strText;
    m_files.Log("datamanager", m_spec.strLoadError + result.strStop, 100);
    // A missing or empty file holds nothing to preserve, so it is neither moved nor kept and the
    // next save may write over it. For other stops, m_bKeep is set only when the move fails.
    if (eStop != EDataFileStop::kNotFound && eStop != EDataFileStop::kLengthZero && !MoveAside(strPath, result.strStop))
      m_bKeep = true;
    return result;
  };

  m_files.ClearReadOnly(strPath);
  CDatablock image;
  std::string strError;
  // The callback supplies the memory once the size is known. Its cast to 32 bits relies on
  // kMaxImage staying within that range.
  const platform::EFileRead eRead = platform::ReadWholeFile(
      strPath, CDataFiles::kMaxImage,
      [&image](uint64_t nSize) { return nSize ? image.SetLengthToFill(static_cast<uint32_t>(nSize)) : image.GetData(); },
      &strError);
  switch (eRead) {
    case platform::EFileRead::kOk:
      break;
    case platform::EFileRead::kNotFound:
      return stop(m_spec.bMissingIsNotFound ? EDataFileStop::kNotFound : EDataFileStop::kLengthZero, "");
    case platform::EFileRead::kNoAccess:
      m_files.ReportFileFailure(strPath, m_spec.strName, false, false, strError);
      return stop(EDataFileStop::kPermissions, "");
    case platform::EFileRead::kTooLarge:
      return stop(EDataFileStop::kTooLarge, "");
    case platform::EFileRead::kNotRegular:
    case platform::EFileRead::kFailed:
      return stop(EDataFileStop::kUnreadable, std::string(StopText(EDataFileStop::kUnreadable)) + " (" + strError + ")");
  }
  if (image.GetLength() == 0) return stop(EDataFileStop::kLengthZero, "");
  image.Rewind();
  const uint32_t nVersion = image.GetUInt();
  if (image.IsFailed()) return stop(EDataFileStop::kCutShort, "");
  result.nVersion = nVersion;
  // Version words compare as plain numbers and an equal one passes: 0x03020000 is too new for a
  // module at 0x0301FFFF. The reader never sees such a file, and since it is moved aside, a newer
  // module can still use it.
  if (nVersion > m_files.GetVersion()) return stop(EDataFileStop::kNewer, "");
  const std::string strReaderStop = read ? read(image, nVersion) : std::string();
  // The reader's own text wins over the stream's state, so a list that reports a cut record ends
  // as kContent with its wording.
  if (!strReaderStop.empty()) return stop(EDataFileStop::kContent, strReaderStop);
  if (image.IsFailed()) return stop(EDataFileStop::kCutShort, "");
  // Only an image read from the current path may be compared at the next save; one from the older
  // file is not yet on disk under the new name.
  if (strPath == GetPath()) {
    m_onDisk.assign(image.GetData(), image.GetData() + image.GetLength());
    m_bOnDiskKnown = true;
  }
  return result;
}

// True means the path is free for a new file. On false the caller sets m_bKeep, which is what
// makes the logged words about not saving come true.
bool CDataFile::MoveAside(const std::string& strPath, const std::string& strStop) {
  std::string strAside, strError;
  if (platform::MoveFileAside(strPath, &strAside, &strError)) {
    m_files.Log("fileaside", "Could not load [ " + strPath + " ] (" + strStop + "); it is kept as [ " + strAside + " ].",
                10);
    return true;
  }
  m_files.Log("fileaside", "Could not load [ " + strPath + " ] (" + strStop + ") nor move it aside (" + strError +
                               "); " + m_spec.strName + " are not saved until it loads.",
              10);
  return false;
}

// Puts the list's data into the sink instead of the data folder. It leaves the changed flag and
// the remembered image alone, so an ordinary save that was due is still due.
EDataFileSave CDataFile::SaveInto(SDataFileSink& sink, const Writer& write) {
  std::string strError;
  bool bDone = false;
  if (m_bKeep) {
    // Memory holds defaults in place of a file that is still there: the file is the data.
    std::error_code ec;
    // When the kept file has since gone there is nothing to copy, and that counts as done.
    bDone = !std::filesystem::exists(GetPath(), ec) || sink.copy(GetPath(), m_spec.strFileName, strError);
  } else {
    CDatablock image;
    image.WriteUInt(m_files.GetVersion());
    if (write) write(image);
    bDone = !image.IsFailed() && sink.write(m_spec.strFileName, image, strError);
    if (image.IsFailed()) strError = "the image of " + m_spec.strFileName + " could not be built";
  }
  if (bDone) return EDataFileSave::kCopied;
  // The sink keeps the first error, so later failures do not hide the one that began the trouble.
  if (sink.strError.empty()) sink.strError = strError;
  return EDataFileSave::kFailed;
}

EDataFileSave CDataFile::Save(bool& bChanged, bool bOnlyWhenChanged, const Writer& write) {
  // Returns before the unsaved mark and the failure flag are touched; those describe the data
  // folder only.
  if (SDataFileSink* pSink = m_files.GetSink()) return SaveInto(*pSink, write);
  const EDataFileSave eSave = SaveFile(bChanged, bOnlyWhenChanged, write);
  m_files.SetUnsaved(m_spec.strName, eSave == EDataFileSave::kFailed);
  // Once the disk is up to date, the next failure is news again and will be reported.
  if (eSave == EDataFileSave::kSaved || (eSave == EDataFileSave::kUnchanged && !bChanged)) m_bFailureTold = false;
  return eSave;
}

bool CDataFile::TellFailure() {
  // A retry every second would repeat it to every console.
  const bool bTell = !m_bFailureTold || m_files.IsRetelling();
  m_bFailureTold = true;
  return bTell;
}

EDataFileSave CDataFile::SaveFile(bool& bChanged, bool bOnlyWhenChanged, const Writer& write) {
  // Without bOnlyWhenChanged the image is still built and compared below, so a forced save can
  // also end as unchanged.
  if (bOnlyWhenChanged && !bChanged && !m_bConversionPending) return EDataFileSave::kUnchanged;
  // Its defaults or a part of it would replace a file that is still there.
  if (m_bKeep) return EDataFileSave::kFailed;
  CDatablock image;
  image.WriteUInt(m_files.GetVersion());
  if (write) write(image);
  const std::string strPath = GetPath();
  if (image.IsFailed()) {
    if (TellFailure()) m_files.ReportFileFailure(strPath, m_spec.strName, true, false, "the image could not be built");
    return EDataFileSave::kFailed;
  }
  // A request that changed nothing the file holds (a subscription, a container's change) costs
  // no write; a file gone or cut behind the module's back is written again.
  std::error_code ec;
  // The lengths must match before the bytes are compared, since std::equal takes its range from
  // m_onDisk. The file's size is asked for last: if a 120-byte file was cut to 80, it is written
  // again although the image in memory is the same.
  if (m_bOnDiskKnown && !m_bConversionPending && image.GetLength() == m_onDisk.size() &&
      std::equal(m_onDisk.begin(), m_onDisk.end(), image.GetData()) &&
      std::filesystem::file_size(strPath, ec) == m_onDisk.size() && !ec) {
    bChanged = false;
    return EDataFileSave::kUnchanged;
  }
  std::string strError;
  // Asked only when a write is really due. If it refuses, bChanged stays set and the next save
  // asks again.
  if (m_beforeWrite && !m_beforeWrite(strError)) {
    if (TellFailure()) m_files.ReportHeldBack(strPath, strError);
    return EDataFileSave::kFailed;
  }
  if (!platform::WriteFileAtomically(strPath, image.GetData(), image.GetLength(), &strError)) {
    bool bSavedInBackup = false;
    if (m_spec.eKind == EDataFileKind::kBackupCopy) {
      const std::string strBackup =
          m_files.GetBackupFolder() + (m_spec.strBackupName.empty() ? m_spec.strFileName : m_spec.strBackupName);
      // No error text is collected here, because the report gives the reason the data folder
      // failed.
      bSavedInBackup = platform::WriteFileAtomically(strBackup, image.GetData(), image.GetLength(), nullptr);
    }
    if (TellFailure())
      m_files.ReportFileFailure(strPath, m_spec.strWriteName.empty() ? m_spec.strName : m_spec.strWriteName, true,
                                bSavedInBackup, strError);
    // Also returned when the backup copy succeeded: the data folder still lacks the data, so
    // bChanged stays set and later saves try again.
    return EDataFileSave::kFailed;
  }
  bChanged = false;
  // Remembered only after the write succeeded, so a failed image is never taken for the one on
  // disk.
  m_onDisk.assign(image.GetData(), image.GetData() + image.GetLength());
  m_bOnDiskKnown = true;
  if (m_bConversionPending) {
    // Only now is the older file's content safe under the new name.
    const std::string strLegacy = m_files.GetDataFolder() + m_spec.strLegacyName;
    std::error_code ec;
    // An older file already gone sets no error and ends the conversion. If removal fails, the
    // pending flag stays, which bypasses the unchanged checks, so the next save writes again and
    // retries the removal.
    std::filesystem::remove(strLegacy, ec);
    if (ec) {
      m_files.Log("fileconvert", "Converted [ " + strLegacy + " ] to [ " + strPath + " ] but cannot remove it (" +
                                     ec.message() + "); it is tried again at the next save.",
                  10);
    } else {
      m_bConversionPending = false;
    }
  }
  return EDataFileSave::kSaved;
}
