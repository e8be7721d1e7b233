// The matrix as the Result Manager's start makes it: a module of a real kernel initialises it
// from its data folder, and what goes wrong reaches the kernel's log as the module's items.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "results/TheMatrix.h"

namespace {

using kerneltest::CCaptureQueue;
using kerneltest::CTempFolder;
using kerneltest::SSeen;

constexpr uint16_t kResultModule = 5;

// Starts like the Result Manager: the matrix from the data folder, logging through itself; then
// it meets one flags word beyond the table twice.
class CMatrixHost : public CBaseModule {
 public:
  explicit CMatrixHost(std::string strFolder) : m_strFolder(std::move(strFolder)) {}
  void OnStart() override {
    m_matrix.Initialise(m_strFolder, this);
    // Flag state 7 lies past the table's flag states 0 to 4, so there is no word to look up.
    // Asking twice is what lets the test tell one log item per matrix from one per call.
    m_matrix.GetLapState(7u << 16, 1u << 16);
    m_matrix.GetLapState(7u << 16, 1u << 16);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::string m_strFolder;
  CTheMatrix m_matrix;
};

// Runs a kernel whose one registered module is CMatrixHost. A test prepares the Config folder
// first and then calls Start() itself, because the matrix reads or writes its file while the
// module starts.
class MatrixKernelTest : public testing::Test {
 protected:
  void Start() {
    CKernelIdentity own;
    own.nRole = kRoleResultServer;
    own.nComputerId = 0x0000AABBCCDD0102;
    own.nProcessId = 4343;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    m_pKernel = std::make_unique<CKernelThread>(&m_host, own);
    m_pKernel->SetLoggingQueue(&m_logging);
    const std::string strFolder = m_folder.DataFolder();
    // The factory captures the folder by value, so it does not depend on this function's local
    // once Start() has returned.
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(kResultModule, "Result Manager", 0,
                                                          [strFolder] { return new CMatrixHost(strFolder); })),
              nullptr);
    ASSERT_TRUE(m_pKernel->Start());
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, 1));
  }
  void TearDown() override { m_pKernel.reset(); }
  size_t LogCount() {
    size_t n = 0;
    for (const SSeen& s : m_logging.Items()) n += s.strLabel == CTheMatrix::kLogLabel;
    return n;
  }
  // Waits for at least nCount matrix items and so says nothing about further ones. An exact count
  // needs LogCount() after the kernel is gone.
  bool WaitLog(size_t nCount) {
    return m_logging.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == CTheMatrix::kLogLabel;
      return n >= nCount;
    });
  }

  CTempFolder m_folder;
  CCaptureQueue m_host;
  CCaptureQueue m_logging;
  // Declared after the queues, so it is destroyed before them; the kernel is given pointers to
  // both.
  std::unique_ptr<CKernelThread> m_pKernel;
};

TEST_F(MatrixKernelTest, TheFirstStartWritesTheFileAndLogsTheUnknownFlagsWordOnce) {
  // Without this folder the save would fail and log an item of its own, and the count of one below
  // would not hold.
  std::filesystem::create_directories(m_folder.Path() / "Config");
  Start();
  ASSERT_TRUE(WaitLog(1));
  const std::filesystem::path file = m_folder.Path() / "Config" / "ResultCalculation.config";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 720u);
  // Ending the kernel first makes the count final, since the module can no longer log.
  m_pKernel.reset();
  EXPECT_EQ(LogCount(), 1u);
}

TEST_F(MatrixKernelTest, AFileThatCannotBeReadIsLoggedAndKept) {
  std::filesystem::create_directories(m_folder.Path() / "Config" / "ResultCalculation.config");
  Start();
  // One item is for the failed read and one for the unknown flags word, which is asked for twice
  // but logged once.
  ASSERT_TRUE(WaitLog(2));
  EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() / "Config" / "ResultCalculation.config"));
}

}  // namespace
