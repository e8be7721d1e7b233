#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBBuffer.h"
#include "model/DMDecoder.h"

class CQXConnectorOwner;
class CQXRecord;

// A decoder of the timing appliance: one timing loop of one of its decoders, as the decoder
// module's clients see it (the CDMDecoder record), with what the appliance library says of it.
// The connector keeps one per loop, and a configured one (a copy carrying the operator's
// timeline and inputs) per decoder that a client has set up; the configured ones live in the
// module settings under "QX/Decoders/Decoder<n>".
class CSDKDecoder : public CDMDecoder {
 public:
  static constexpr int32_t kNoPort = -1;
  // The decoder type of a library record that gives none.
  static constexpr uint32_t kDefaultType = 48;

  CSDKDecoder();

  // Every field of the record and of this class; not the status history.
  void CopyFrom(const CSDKDecoder& other);

  // Made from a loop record and the library decoder record its id refers to.
  void TakeLoop(const CQXRecord& loop);
  void TakeDecoder(const CQXRecord& decoder);
  static bool IsActiveLoop(const CQXRecord& loop);

  // The five keys below the prefix ("/DecoderID", "/TimelineID", "/Photocell1Input",
  // "/Photocell2Input", "/StartPulseInput"); loading is true only when all five are there and
  // hold numbers, and changes nothing otherwise.
  bool LoadSettings(CQXConnectorOwner& owner, const std::string& strPrefix);
  void SaveSettings(CQXConnectorOwner& owner, const std::string& strPrefix) const;

  // A client's settings (MSG_DEC_DECODER_MODIFIED after the decoder id), whole or not at all,
  // each time limited to what a decoder takes. The address and subnet mask stay the library's.
  bool Read(CZBBuffer& buffer);

  // The record's fields under the names this class uses them by.
  uint32_t GetConfiguredId() const { return static_cast<uint32_t>(m_nWord1); }
  void SetConfiguredId(uint32_t n) { m_nWord1 = static_cast<int32_t>(n); }
  int32_t GetFirstTimelineId() const { return m_nAssignedTimeline; }
  void SetFirstTimelineId(int32_t n) { m_nAssignedTimeline = n; }
  uint32_t GetSeen() const { return m_nWord10; }
  void SetSeen(uint32_t n) { m_nWord10 = n; }
  uint8_t GetGpsState() const { return m_nByte11; }
  uint8_t GetSyncSource() const { return m_state.m_nState; }
  uint8_t GetDeviceByte() const { return m_nByte37; }
  int32_t GetPhotocell1Input() const { return m_nWords38[0]; }
  int32_t GetPhotocell2Input() const { return m_nWords38[1]; }
  int32_t GetStartPulseInput() const { return m_nWords38[2]; }
  void SetInputs(int32_t nPhotocell1, int32_t nPhotocell2, int32_t nStartPulse);
  bool HasInputs() const { return GetPhotocell1Input() || GetPhotocell2Input() || GetStartPulseInput(); }

  int64_t GetLibraryId() const { return m_nLibraryId; }
  uint16_t GetPortValue() const { return m_nPortValue; }
  const std::string& GetDecoderName() const { return m_strDecoderName; }
  const std::string& GetLoopName() const { return m_strLoopName; }

 private:
  void UpdateName();

  int64_t m_nLibraryId = 0;
  uint16_t m_nPortValue = 0;
  std::string m_strDecoderName;
  std::string m_strLoopName;
};
