// The practice table's outside input: "TransponderInfo.data" from arbitrary bytes, then an
// information text applied to what was read. The input's first two bytes give the length of
// the file image; the rest is the XML text.
//
// Whatever the bytes: the record list and the map agree (one record per number), and what the
// table writes reads back as the same records in the same order.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Datablock.h"
#include "foundation/DebugPrint.h"
#include "model/BasePassing.h"
#include "results/PracticeTable.h"

namespace {

void CheckAgree(CPracticeTable& table) {
  if (table.GetInfoList().GetCount() != table.GetInfoCount()) std::abort();
  for (CPracticeTransponderInfo* p : table.GetInfoList())
    if (table.GetInfo(p->m_nNumber) != p) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  SetDebugOutputEnabled(false);
  if (nSize < 2) return 0;
  const size_t nFile = (pData[0] | static_cast<size_t>(pData[1]) << 8) % (nSize - 1);
  const uint8_t* pFile = pData + 2;
  const std::string strXml(reinterpret_cast<const char*>(pFile + nFile), nSize - 2 - nFile);

  // No module and no data folder: nothing is written anywhere.
  CPracticeTable table(nullptr, nullptr, nullptr, std::string());
  CDatablock image;
  image.WriteBytes(pFile, static_cast<uint32_t>(nFile));
  table.ReadImage(image);
  CheckAgree(table);

  // Rows for the first records read, so that the text can reach rows as well as records.
  // (A passing may make a record of its own, so the numbers are taken first.)
  std::vector<uint32_t> numbers;
  for (CPracticeTransponderInfo* p : table.GetInfoList())
    if (numbers.size() < 3) numbers.push_back(p->m_nNumber);
  for (uint32_t nNumber : numbers) {
    CBasePassing passing;
    passing.SetTransponder(static_cast<int32_t>(nNumber));
    passing.SetTimelineId(0x0101);
    passing.SetTimeOfDay(1000000);
    table.AddPassing(passing);
  }
  table.ApplyTransponderInfo(strXml);
  CheckAgree(table);

  CDatablock written;
  table.WriteImage(written);
  CPracticeTable reread(nullptr, nullptr, nullptr, std::string());
  if (!reread.ReadImage(written).empty()) std::abort();
  if (reread.GetInfoCount() != table.GetInfoCount()) std::abort();
  for (int i = 0; i < table.GetInfoCount(); ++i) {
    const CPracticeTransponderInfo* a = table.GetInfoList().ElementAt(i);
    const CPracticeTransponderInfo* b = reread.GetInfoList().ElementAt(i);
    if (a->m_nNumber != b->m_nNumber || a->m_strNickname != b->m_strNickname || a->m_strColour != b->m_strColour)
      std::abort();
  }
  return 0;
}
