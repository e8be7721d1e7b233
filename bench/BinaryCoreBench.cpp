// Writing and reading a stream of mixed primitives, beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "foundation/ZBBuffer.h"

namespace {

constexpr int kRecords = 4096;  // one record: byte, ushort, int, int64, double, short string

void WriteRecords(CZBBuffer& b) {
  for (int i = 0; i < kRecords; ++i)
    b.WriteByte(static_cast<uint8_t>(i)).WriteUShort(static_cast<uint16_t>(i)).WriteInt(i)
        .WriteInt64(i * 1000003ll).WriteDouble(i * 0.5).WriteString("rider");
}

void BM_StreamWrite(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    CZBBuffer b(1024);
    WriteRecords(b);
    bytes = b.GetLength();
    benchmark::DoNotOptimize(b.GetData());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_StreamWrite);

void BM_StreamRead(benchmark::State& state) {
  CZBBuffer b(1024);
  WriteRecords(b);
  std::string s;
  for (auto _ : state) {
    b.Rewind();
    uint8_t u8; uint16_t u16; int32_t i32; int64_t i64; double d;
    for (int i = 0; i < kRecords; ++i) b.ReadByte(u8).ReadUShort(u16).ReadInt(i32).ReadInt64(i64).ReadDouble(d).ReadString(s);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * b.GetLength());
}
BENCHMARK(BM_StreamRead);

// Baseline: copying the same number of bytes at once.
void BM_MemcpyBaseline(benchmark::State& state) {
  CZBBuffer b(1024);
  WriteRecords(b);
  std::vector<uint8_t> dst(b.GetLength());
  for (auto _ : state) {
    std::memcpy(dst.data(), b.GetData(), b.GetLength());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * b.GetLength());
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace
