// Devices.dat of the Decoder Manager (loaded once at start, saved every 20 seconds and at the
// end) and DecoderClocks.dat beside it (taken back once at start, written as a restart needs).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "decoders/manager/DecoderManager.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/ports/ThreadList.h"
#include "decoders/state/DecoderList.h"
#include "foundation/TimeText.h"
#include "kernel/Package.h"
#include "platform/AtomicFile.h"
#include "platform/ConfinedFile.h"
#include "platform/FileSystem.h"

void CDecoderManager::ReportProblem(const std::string& strLabel, const std::string& strText) {
  // The desktop showed this in a box; here it is a log item and a line on standard error.
  Log(strLabel, strText, 10, 0);
  const std::string strLine = "Decoder Manager: " + strText + "\n";
  std::fputs(strLine.c_str(), stderr);
  std::fflush(stderr);
}

void CDecoderManager::LoadDevices() {
  namespace fs = std::filesystem;
  const fs::path path(m_strDevicesPath);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::vector<uint8_t> data;
    std::string strWhy;
    bool bLoaded = false;
    if (!platform::ReadFileInFolder(path.parent_path().string(), path.filename().string(), kMaxDevicesFile, data))
      strWhy = "it cannot be read, or is larger than " + std::to_string(kMaxDevicesFile) + " bytes";
    else
      bLoaded = devicesfile::Read(data.data(), data.size(), *m_pList, m_nSessionId, strWhy);
    if (!bLoaded) {
      std::string strAside, strError;
      if (platform::MoveFileAside(m_strDevicesPath, &strAside, &strError)) {
        ReportProblem("devicesload", "Devices.dat was not loaded (" + strWhy + "); it was moved to " + strAside);
      } else {
        // Never replaced by a file of defaults it could not keep.
        m_bDevicesBlocked = true;
        ReportProblem("devicesload", "Devices.dat was not loaded (" + strWhy + ") and cannot be moved aside (" +
                                         strError + "); it will not be saved");
      }
    }
  }
  if (m_bFirstLoad) {
    m_bFirstLoad = false;
    m_pPorts->LoadPorts();
    m_pList->LoadSettings();
    LoadClocks();
    m_pPorts->StartServers();
  }
  PollPorts();
}

void CDecoderManager::LoadClocks() {
  namespace fs = std::filesystem;
  const fs::path path(m_strClocksPath);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  std::vector<uint8_t> data;
  std::string strWhy;
  devicesfile::EClocks eRead = devicesfile::EClocks::kRefused;
  int64_t nNotCounted = 0;
  int64_t nWritten = kNoTime;
  devicesfile::SCarried carried;
  if (!platform::FileWrittenAt(m_strClocksPath, nWritten)) nWritten = kNoTime;
  if (!platform::ReadFileInFolder(path.parent_path().string(), path.filename().string(), kMaxDevicesFile, data))
    strWhy = "it cannot be read, or is larger than " + std::to_string(kMaxDevicesFile) + " bytes";
  else
    eRead = devicesfile::ReadClocks(data.data(), data.size(), *m_pList, m_setup.bootId(), m_setup.counterGaps(),
                                    nWritten, strWhy, nNotCounted, &carried);
  if (eRead == devicesfile::EClocks::kTaken) return;
  if (eRead == devicesfile::EClocks::kNotCounted) {
    // The counter stopped while the computer slept (or may have: its wall clock was set), so the
    // measures would put every passing that much off: nothing of them holds. The program clock
    // goes on where the time base's clock ran on meanwhile, where that is known.
    char szGap[32];
    std::snprintf(szGap, sizeof szGap, "%0.3f sec", static_cast<double>(nNotCounted) / 1e6);
    const std::string strGap = nNotCounted == kNoTime ? "the file does not say" : szGap;
    if (carried.bCarried) {
      char szOff[32];
      std::snprintf(szOff, sizeof szOff, "%+0.3f sec", static_cast<double>(carried.nOffWall) / 1e6);
      Log("clocksync",
          "DecoderClocks.dat was written before a gap that the computer's counter did not count (" + strGap +
              ": the computer slept): the decoders' clocks are measured anew, the computer clock set where the "
              "timebase's scale ran on meanwhile, " + szOff + " off the wall clock",
          60, 0);
    } else {
      Log("clocksync",
          "DecoderClocks.dat was written before a gap that the computer's counter did not count (" + strGap +
              ": the computer slept, or its clock was set): the decoders' clocks are measured anew, the computer "
              "clock from the wall clock (" + carried.strWhyNot + ")",
          60, 0);
    }
    return;
  }
  if (eRead == devicesfile::EClocks::kOtherBoot) {
    // The counter the measures were taken against began again with the computer: nothing of
    // them holds, and the next save writes the new ones over them.
    Log("clocksync", "DecoderClocks.dat was written before the computer last started: the decoders' clocks are "
                     "measured anew",
        100, 0);
    return;
  }
  std::string strAside, strError;
  if (platform::MoveFileAside(m_strClocksPath, &strAside, &strError))
    ReportProblem("devicesload", "DecoderClocks.dat was not loaded (" + strWhy + "); it was moved to " + strAside);
  else
    ReportProblem("devicesload", "DecoderClocks.dat was not loaded (" + strWhy + ") and cannot be moved aside (" +
                                     strError + "); the decoders' clocks are measured anew");
}

void CDecoderManager::SaveDevices() {
  if (!m_pPorts) return;
  if (m_pList && m_pList->TakeClocksDue()) WriteClocksFile();
  if (!WriteDevicesFile()) return;
  m_pPorts->SavePorts();
  m_pList->SaveSettings();
}

void CDecoderManager::WriteClocksFile() {
  if (!m_pList) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(m_strClocksPath).parent_path(), ec);
  std::string strError;
  if (!m_setup.writeFile(m_strClocksPath, devicesfile::WriteClocks(*m_pList, m_setup.bootId(), m_setup.counterGaps()),
                         &strError)) {
    if (!m_bClocksSaveFailing) Log("devicessave", "DecoderClocks.dat could not be saved: " + strError, 10, 0);
    m_bClocksSaveFailing = true;
    m_pList->OnClocksNotWritten();
    return;
  }
  if (m_bClocksSaveFailing) Log("devicessave", "DecoderClocks.dat saved again.", 100, 0);
  m_bClocksSaveFailing = false;
}

bool CDecoderManager::SaveDevicesFile() {
  m_bDevicesWriteDue = true;
  if (!MayWriteForNewDecoders()) return false;
  WriteForNewDecoders();
  return true;
}

bool CDecoderManager::MayWriteForNewDecoders() const {
  return m_nDevicesWriteClock - Now() <= static_cast<int64_t>(kDevicesWriteBurst - 1) * kDevicesWriteGap;
}

void CDecoderManager::WriteForNewDecoders() {
  m_nDevicesWriteClock = std::max(m_nDevicesWriteClock, Now()) + kDevicesWriteGap;
  WriteDevicesFile();
}

void CDecoderManager::FinishDevicesWrites() {
  if (m_bDevicesWriteDue && MayWriteForNewDecoders()) WriteForNewDecoders();
  if (!m_bDevicesWritten || !m_pList) return;
  m_bDevicesWritten = false;
  m_pList->OnDevicesWritten();
}

bool CDecoderManager::WriteDevicesFile() {
  m_bDevicesWriteDue = false;
  // Tried, whatever comes of it: what waited for the write waits no longer (a write that fails
  // is tried again by the next save).
  m_bDevicesWritten = true;
  if (!m_pList || m_bDevicesBlocked) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(m_strDevicesPath).parent_path(), ec);
  std::string strError;
  if (!m_setup.writeFile(m_strDevicesPath, devicesfile::Write(*m_pList, m_nSessionId, kMaxDevicesFile), &strError)) {
    // Tried again by the next duty; said once until a save succeeds.
    if (!m_bSaveFailing) Log("devicessave", "Devices.dat could not be saved: " + strError, 10, 0);
    m_bSaveFailing = true;
    return false;
  }
  if (m_bSaveFailing) Log("devicessave", "Devices.dat saved again.", 100, 0);
  m_bSaveFailing = false;
  return true;
}
