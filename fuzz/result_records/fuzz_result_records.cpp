// Reads arbitrary bytes as result records; the first byte picks the kind: a lap list, one lap
// record and one client lap record, a request to a result table (MSG_RESULT_LAP,
// MSG_RESULT_ROWS_MODIFIED, MSG_PASSINGS_ADDED or any id), the fixed records
// (MSG_RESULT_PASSING, MSG_RESULT_SECTION, MSG_RESULT_MERGE_REFRESH), or the matrix file.
//
// Whatever reads must write back exactly the bytes it consumed; whatever does not read must
// leave nothing behind (no laps, no passings) and a failed stream. The matrix takes any bytes
// over its defaults and answers every flags word without reading outside its table.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"
#include "results/LapRow.h"
#include "results/RecordIO.h"
#include "results/ResultMessages.h"
#include "results/TheMatrix.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

bool SameBytes(const CZBBuffer& a, const uint8_t* p, size_t n) {
  return a.GetLength() == n && (n == 0 || std::memcmp(a.GetData(), p, n) == 0);
}

void Fill(CZBBuffer& b, const uint8_t* p, size_t n) {
  b.WriteBytes(p, static_cast<uint32_t>(n));
  b.Rewind();
}

void CheckLapList(const uint8_t* p, size_t n) {
  CZBBuffer in;
  Fill(in, p, n);
  std::vector<CLapRecord> laps;
  if (!ReadLapList(in, laps)) {
    Check(laps.empty() && in.IsFailed());
    return;
  }
  std::vector<std::unique_ptr<CLapRow>> rows;
  std::vector<CLapRow*> list;
  for (const CLapRecord& record : laps) {
    rows.push_back(std::make_unique<CLapRow>());
    rows.back()->GetRecord() = record;
    list.push_back(rows.back().get());
  }
  CZBBuffer out;
  WriteLapList(out, list);
  Check(SameBytes(out, p, in.GetPosition()));
}

void CheckLapRecords(const uint8_t* p, size_t n) {
  CZBBuffer in;
  Fill(in, p, n);
  CLapRecord record;
  if (record.Read(in)) {
    CZBBuffer out;
    record.Write(out);
    Check(SameBytes(out, p, CLapRecord::kSize));
  } else {
    Check(in.IsFailed() && n < CLapRecord::kSize);
  }
  CZBBuffer client;
  Fill(client, p, n);
  CLapRecord clientRecord;
  if (clientRecord.ReadClient(client)) {
    CZBBuffer out;
    clientRecord.WriteClient(out);
    Check(SameBytes(out, p, CLapRecord::kClientSize));
  } else {
    Check(client.IsFailed() && n < CLapRecord::kClientSize);
  }
  // A lap row reads the part after the two ids into itself whole, or not at all.
  CZBBuffer tail;
  Fill(tail, p, n);
  CLapRow lap;
  lap.SetLapNumber(7);
  if (!lap.ReadRecord(tail)) Check(lap.GetLapNumber() == 7 && n < CLapRecord::kTailSize);
}

void CheckRequest(const uint8_t* p, size_t n) {
  if (n < 1) return;
  const uint16_t kIds[] = {MSG_RESULT_LAP, MSG_RESULT_ROWS_MODIFIED, MSG_PASSINGS_ADDED, MSG_RESULT_ROWS};
  const uint16_t nId = (p[0] & 0x80) ? static_cast<uint16_t>(0x8000 | (p[0] & 0x0F)) : kIds[p[0] % 4];
  CMessage message(nId, 5, 0, 0);
  Fill(message, p + 1, n - 1);
  CResultRequest request;
  std::string strError;
  if (!request.Read(nId, message, &strError)) {
    Check(request.laps.empty() && request.passings.empty() && !strError.empty());
    return;
  }
  Check(CResultRequest::IsRequest(nId));
  CZBBuffer out;
  request.Write(out);
  Check(SameBytes(out, p + 1, message.GetPosition()));
}

template <class T>
void CheckFixed(const uint8_t* p, size_t n, uint32_t nSize) {
  CZBBuffer in;
  Fill(in, p, n);
  T record;
  if (!record.Read(in)) {
    Check(in.IsFailed() && n < nSize);
    return;
  }
  CZBBuffer out;
  CRecordWriter writer(out.WriteSpace(nSize));
  record.Transfer(writer);
  Check(SameBytes(out, p, nSize));
}

void CheckMatrix(const uint8_t* p, size_t n) {
  CTheMatrix matrix;
  matrix.SetDefaults();
  const uint32_t nTaken = matrix.LoadImage(p, n);
  Check(nTaken == (n < CTheMatrix::kImageSize ? n : CTheMatrix::kImageSize));
  const std::string image = matrix.GetImage();
  Check(image.size() == CTheMatrix::kImageSize && std::memcmp(image.data(), p, nTaken) == 0);
  CTheMatrix again;
  again.LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  Check(again.GetImage() == image);
  // The bytes after the table, taken as pairs of flags words.
  for (size_t i = nTaken; i + 8 <= n; i += 8) {
    uint32_t a, b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + i + 4, 4);
    matrix.m_bBestInPit = a & 0x80000000u;
    const uint16_t d = matrix.GetLapState(a, b);
    if ((a >> 16 & 7) > 4 || (a >> 19 & 7) > 3) Check(d == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 7) {
    case 0: CheckLapList(p, n); break;
    case 1: CheckLapRecords(p, n); break;
    case 2: CheckRequest(p, n); break;
    case 3: CheckFixed<CResultPassingMessage>(p, n, CResultPassingMessage::kSize); break;
    case 4: CheckFixed<CResultSectionMessage>(p, n, CResultSectionMessage::kSize); break;
    case 5: CheckFixed<CMergeRefreshMessage>(p, n, 12); break;
    case 6: CheckMatrix(p, n); break;
  }
  return 0;
}
