#pragma once
#include <cstdint>

// The result settings as the Result Manager last read them from the Data Manager's settings,
// shared by every result table and view of the process. The Result Manager writes them on its
// own thread; readers may sit on any thread, so each value is kept atomically.
int32_t GetEnableBunchFinish();
void SetEnableBunchFinish(int32_t nValue);
// Milliseconds; -1 until the settings were first read.
int32_t GetBunchFinishMilli();
void SetBunchFinishMilli(int32_t nValue);
int32_t GetBestSkipSecondTime();
void SetBestSkipSecondTime(int32_t nValue);
uint32_t GetResultFormat();
void SetResultFormat(uint32_t nValue);
uint32_t GetResultTruncation();
void SetResultTruncation(uint32_t nValue);
// The values a process starts with (enable_bunch_finish 0, bunch_finish_milli -1,
// best_skip_second_time 0, result_format 0, result_truncation 1).
void ResetResultSettings();
