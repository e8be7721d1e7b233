/*
 * Holds five process-wide result settings in separate atomics, each with its own getter and
 * setter, so any thread reads a whole value without a lock.
 */
#include "results/ResultSettings.h"

#include <atomic>

namespace {

// Constant initialisation sets these before any dynamic initialiser runs, so even static
// constructors elsewhere read the defaults.
std::atomic<int32_t> g_nEnableBunchFinish{0};
std::atomic<int32_t> g_nBunchFinishMilli{-1};
std::atomic<int32_t> g_nBestSkipSecondTime{0};
std::atomic<uint32_t> g_nResultFormat{0};
std::atomic<uint32_t> g_nResultTruncation{1};

}  // namespace

int32_t GetEnableBunchFinish() { return g_nEnableBunchFinish.load(); }
void SetEnableBunchFinish(int32_t nValue) { g_nEnableBunchFinish.store(nValue); }
int32_t GetBunchFinishMilli() { return g_nBunchFinishMilli.load(); }
void SetBunchFinishMilli(int32_t nValue) { g_nBunchFinishMilli.store(nValue); }
int32_t GetBestSkipSecondTime() { return g_nBestSkipSecondTime.load(); }
void SetBestSkipSecondTime(int32_t nValue) { g_nBestSkipSecondTime.store(nValue); }
uint32_t GetResultFormat() { return g_nResultFormat.load(); }
void SetResultFormat(uint32_t nValue) { g_nResultFormat.store(nValue); }
uint32_t GetResultTruncation() { return g_nResultTruncation.load(); }
void SetResultTruncation(uint32_t nValue) { g_nResultTruncation.store(nValue); }

// Repeats the initial values above, so change a default in both places. The stores are separate: a
// concurrent reader may see only some settings reset.
void ResetResultSettings() {
  SetEnableBunchFinish(0);
  SetBunchFinishMilli(-1);
  SetBestSkipSecondTime(0);
  SetResultFormat(0);
  SetResultTruncation(1);
}
