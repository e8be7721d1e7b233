#pragma once
#include <cstdint>
#include <string>

// The clocks the decoder list reads and the one it steers: the program clock's offset (the
// time-base decoder moves it), the computer's time zone, and the millisecond tick count that
// some decoders' time reports carry. The Decoder Manager gives CPackageDecoderClock; tests
// give their own.
class CDecoderClock {
 public:
  virtual ~CDecoderClock() = default;
  // The program clock's offset: local counter plus offset is the common clock.
  virtual int64_t GetClockOffset() = 0;
  // Moves the program clock: new offset and time-zone shift (UTC minus local, microseconds).
  virtual void SetClockOffset(int64_t nOffset, int64_t nShift) = 0;
  // The program clock's shift: its common clock minus the shift is the server time.
  virtual int64_t GetClockShift() = 0;
  // From now on the computer's zone no longer moves the program clock's shift (a change to or
  // from daylight saving leaves the server time running on); the shift held.
  virtual int64_t HoldClockShift() = 0;
  // UTC minus local time now, microseconds (positive west of Greenwich).
  virtual int64_t GetTimeZoneShift() = 0;
  // The zone's standard-time name.
  virtual std::string GetTimeZoneName() = 0;
  // Milliseconds on the computer's monotonic clock, cut to 32 bits.
  virtual uint32_t GetTickCount() = 0;
  // The server time now (the program clock less its shift); no time when there is no program
  // clock.
  virtual int64_t GetNow() = 0;
  // True once after this server took over the computer's shared program clock from a server
  // that stopped (it kept a clock of its own beside it until then).
  virtual bool TakeSharedClockTakenOver() { return false; }
};

// The real clocks: the program's CPackage record and the platform's zone and counter.
class CPackageDecoderClock : public CDecoderClock {
 public:
  int64_t GetClockOffset() override;
  void SetClockOffset(int64_t nOffset, int64_t nShift) override;
  int64_t GetClockShift() override;
  int64_t HoldClockShift() override;
  int64_t GetTimeZoneShift() override;
  std::string GetTimeZoneName() override;
  uint32_t GetTickCount() override;
  int64_t GetNow() override;
  bool TakeSharedClockTakenOver() override;
};
