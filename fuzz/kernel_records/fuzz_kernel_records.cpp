// Records that linked peers and discovery send describe computers, processes, modules and
// servers; they are outside input. The first byte chooses the reader: 0 a computer record read
// into the own computer, 1 the same into a peer's, 2 a server info record. A record that reads
// must never touch the own process, must write itself back, and that writing must read again
// into the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/Computer.h"
#include "kernel/KernelInfo.h"
#include "kernel/ModuleContainer.h"
#include "kernel/NGSMessageQueue.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr uint32_t kOwnProcess = 42;

void Check(bool b) {
  if (!b) std::abort();
}

std::vector<uint8_t> Bytes(const CZBBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

CKernelIdentity Own() {
  CKernelIdentity own;
  own.nComputerId = kOwnComputer;
  own.nProcessId = kOwnProcess;
  own.nProductId = 23;
  return own;
}

void ReadComputer(const uint8_t* data, size_t size, bool bOwn) {
  CNGSMessageQueue kernel;
  const CKernelIdentity own = Own();
  CComputer computer(&kernel, nullptr, bOwn ? kOwnComputer : 0x1234, 0x0A00000A, own);
  CProcess* pLocal = nullptr;
  CModuleContainer* pLive = nullptr;
  if (bOwn) {
    pLocal = computer.CreateLocalProcess();
    // Drained by a host rather than a thread of its own, so no thread runs here.
    pLive = computer.RegisterModule(CModuleDescriptor(4, "Data Manager", 1, nullptr));
  }
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  const bool bRead = computer.Deserialize(in);
  if (bOwn) {
    Check(computer.GetLocalProcess() == pLocal && computer.GetProcess(kOwnProcess) == pLocal);
    Check(pLocal->GetModules().GetCount() == 1 && computer.FindModule(0, 4) == pLive);
    Check(pLive->GetName() == "Data Manager" && !pLive->IsActive());
    Check(computer.GetAddress() == 0x0A00000Au);
  }
  if (!bRead) {
    Check(bOwn || computer.GetProcesses().GetCount() == 0);
    return;
  }
  CZBBuffer written;
  computer.Serialize(written, false);
  written.Rewind();
  Check(written.GetInt64() == computer.GetComputerId());
  CComputer copy(&kernel, nullptr, computer.GetComputerId(), 0, own);
  Check(copy.Deserialize(written));
  CZBBuffer again;
  copy.Serialize(again, false);
  Check(Bytes(again) == Bytes(written));
}

void ReadServerInfo(const uint8_t* data, size_t size) {
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  CKernelInfo info;
  info.Serialize(in, true);
  if (in.IsFailed()) return;
  CZBBuffer written;
  info.Serialize(written, false);
  written.Rewind();
  CKernelInfo back;
  back.Serialize(written, true);
  Check(!written.IsFailed() && written.GetRemaining() == 0);
  CZBBuffer again;
  back.Serialize(again, false);
  Check(Bytes(again) == Bytes(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      ReadComputer(data + 1, size - 1, true);
      break;
    case 1:
      ReadComputer(data + 1, size - 1, false);
      break;
    default:
      ReadServerInfo(data + 1, size - 1);
      break;
  }
  return 0;
}
