// Log lines read back from a day's file and log items from message payloads are outside
// input. A line that parses must format back into a line that parses into the same fields;
// an item that loads must survive its own line, whatever its time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/LogFile.h"
#include "kernel/LogItem.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

void CheckRoundTrip(const CLogItem& item) {
  char sz[kLogLineSize];
  item.FormatLine(sz, sizeof sz);
  const std::string strLine = sz;
  Check(strLine.size() < kLogLineSize);
  CKernelLogItem back;
  Check(back.ParseLine(strLine));
  Check(back.GetPriority() == item.GetPriority() && back.GetModuleId() == item.GetModuleId() &&
        back.GetUserField() == item.GetUserField());
  // An item without a time reads back without one.
  Check((back.GetTime() == kNoTime) == (item.GetTime() == kNoTime));
  // A line that needed no cut gives back its exact texts.
  if (strLine.find(kCutMark) == std::string::npos) {
    Check(back.GetLabel() == item.GetLabel().substr(0, item.GetLabel().find('\0')));
    Check(back.GetMessage() == item.GetMessage().substr(0, item.GetMessage().find('\0')));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    CKernelLogItem item;
    if (item.ParseLine(text)) CheckRoundTrip(item);
  } else {
    CZBBuffer buffer;
    buffer.WriteBytes(data + 1, static_cast<uint32_t>(size - 1));
    buffer.Rewind();
    CLogItem item;
    item.Serialize(buffer, true);
    if (!buffer.IsFailed()) CheckRoundTrip(item);
  }
  return 0;
}
