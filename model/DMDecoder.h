#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectVector.h"
#include "foundation/ZBBuffer.h"
#include "model/ModifyVector.h"

// The records in which a module's client of the decoder module keeps the decoders it hears
// of. They are part of the decoder-data protocol between the decoder module and its clients;
// each states its binary form once, in a template member, so reading and writing share one
// layout. None is a CZBObject: whoever holds a keyed record reads its key before the record's
// own reader runs.
//
// Readers of outside bytes apply a record whole or not at all: a stream that is already
// failed or runs short leaves the record as it was, fails the stream and returns false.

// One status report of a decoder (message MSG_DEC_DECODER_STATUS). It carries its decoder id
// itself: a report is not keyed by a holder. The decoder module sets the error flags.
class CDMStatus {
 public:
  enum : uint32_t { kErrorLoop = 1, kErrorSync = 2, kErrorTemperature = 4, kErrorNoise = 8 };
  static constexpr uint32_t kBinarySize = 20;

  // All ten fields, in order.
  bool Read(CZBBuffer& buffer);
  void Write(CZBBuffer& buffer) const;

  template <class IO>
  void TransferBinary(IO& io) {
    io.UInt(m_nDecoderId);
    io.UShort(m_nNoise);
    io.Byte(m_nGps);
    io.Byte(m_nTemperature);
    io.Byte(m_nAc);
    io.Byte(m_nVoltage);
    io.Byte(m_nSatellites);
    io.Byte(m_nPing);
    io.UInt(m_nStatusValue);
    io.UInt(m_nErrorFlags);
  }

  uint32_t m_nDecoderId = 0;
  uint16_t m_nNoise = 0;
  uint8_t m_nGps = 0;
  uint8_t m_nTemperature = 200;
  uint8_t m_nAc = 0;
  uint8_t m_nVoltage = 0;
  uint8_t m_nSatellites = 0;
  uint8_t m_nPing = 0;
  uint32_t m_nStatusValue = 0;
  uint32_t m_nErrorFlags = 0;
};

// The state values that MSG_DEC_DECODER_STATE carries for a decoder, and that a decoder list
// message carries after each decoder's record. Their meaning belongs to the decoder module.
struct CDMDecoderState {
  static constexpr uint32_t kBinarySize = 49;

  template <class IO>
  void TransferBinary(IO& io) {
    for (int64_t& n : m_nValues) io.Int64(n);
    io.Byte(m_nState);
    for (int64_t& n : m_nMore) io.Int64(n);
  }

  int64_t m_nValues[4] = {0, 0, 0x7FFFFFFFFFFFFFFFll, 0};
  uint8_t m_nState = 1;
  int64_t m_nMore[2] = {0, 0};
};

// The fields of a decoder's full record and its state, without the status history: what a
// change record copies. The fields called word, byte or text with their position in the full
// record are carried and stored unchanged; what they mean is the decoder module's business
// (the comments name what it keeps there).
class CDMDecoderRecord {
 public:
  // The full record without its id, when every text is empty.
  static constexpr uint32_t kMinRecordSize = 144;

  // Fields 1 to 42 of the full record, in order.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Int(m_nWord1);
    io.Int(m_nPortId);
    io.Int(m_nRelatedId1);
    io.Int(m_nRelatedId2);
    io.Text(m_strTimelineName);
    io.Int(m_nTimelineId);
    io.Int(m_nAssignedTimeline);
    io.Int(m_nWord8);
    io.UInt(m_nConnected);
    io.UInt(m_nWord10);
    io.Byte(m_nByte11);
    io.UInt(m_nType);
    io.Text(m_strName);
    io.Byte(m_nByte14);
    io.Text(m_strVersion);
    io.Text(m_strText16);
    io.Text(m_strText17);
    io.Int(m_nVersionWord);
    io.Int64(m_nVersionValue);
    io.UShort(m_nBuild);
    io.Int(m_nOptions);
    io.Int(m_nGateTime);
    io.UShort(m_nSquelch);
    io.Int(m_nPhase1);
    io.Int(m_nPhase2);
    io.Int(m_nSync);
    io.UInt(m_nWord27);
    io.Byte(m_nByte28);
    io.Byte(m_nNetworkPort);
    io.Byte(m_nByte30);
    io.Int(m_nIpAddress);
    io.Int(m_nSubnetMask);
    io.Int(m_nGateway);
    io.Int(m_nDnsServer);
    io.Byte(m_nByte35);
    io.Byte(m_nByte36);
    io.Byte(m_nByte37);
    for (int32_t& n : m_nWords38) io.Int(n);
    io.Int(m_nWord42);
  }

  // Field 0: the low three bytes of the decoder's hardware address.
  uint32_t GetId() const { return m_nId; }
  void SetId(uint32_t n) { m_nId = n; }
  // Field 1: the decoder module's own copy of the id.
  int32_t GetWord1() const { return m_nWord1; }
  void SetWord1(int32_t n) { m_nWord1 = n; }
  // Field 2: the port through which the decoder module reaches the decoder; -1 when none.
  int32_t GetPortId() const { return m_nPortId; }
  void SetPortId(int32_t n) { m_nPortId = n; }
  // Fields 3 and 4: decoder ids the decoder module reports with the decoder.
  int32_t GetRelatedId1() const { return m_nRelatedId1; }
  void SetRelatedId1(int32_t n) { m_nRelatedId1 = n; }
  int32_t GetRelatedId2() const { return m_nRelatedId2; }
  void SetRelatedId2(int32_t n) { m_nRelatedId2 = n; }
  const std::string& GetTimelineName() const { return m_strTimelineName; }
  void SetTimelineName(const std::string& s) { m_strTimelineName = s; }
  int32_t GetTimelineId() const { return m_nTimelineId; }
  void SetTimelineId(int32_t n) { m_nTimelineId = n; }
  // Field 7: the first timeline id the decoder reported (-1 while there is none).
  int32_t GetAssignedTimeline() const { return m_nAssignedTimeline; }
  void SetAssignedTimeline(int32_t n) { m_nAssignedTimeline = n; }
  // Field 8: a timeline value of the decoder module.
  int32_t GetWord8() const { return m_nWord8; }
  void SetWord8(int32_t n) { m_nWord8 = n; }
  bool IsConnected() const { return m_nConnected != 0; }
  uint32_t GetConnected() const { return m_nConnected; }
  void SetConnected(uint32_t n) { m_nConnected = n; }
  uint32_t GetWord10() const { return m_nWord10; }
  void SetWord10(uint32_t n) { m_nWord10 = n; }
  uint8_t GetByte11() const { return m_nByte11; }
  void SetByte11(uint8_t n) { m_nByte11 = n; }
  uint32_t GetType() const { return m_nType; }
  void SetType(uint32_t n) { m_nType = n; }
  const std::string& GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  uint8_t GetByte14() const { return m_nByte14; }
  void SetByte14(uint8_t n) { m_nByte14 = n; }
  const std::string& GetVersionText() const { return m_strVersion; }
  void SetVersionText(const std::string& s) { m_strVersion = s; }
  const std::string& GetText16() const { return m_strText16; }
  void SetText16(const std::string& s) { m_strText16 = s; }
  const std::string& GetText17() const { return m_strText17; }
  void SetText17(const std::string& s) { m_strText17 = s; }
  int32_t GetVersionWord() const { return m_nVersionWord; }
  void SetVersionWord(int32_t n) { m_nVersionWord = n; }
  int64_t GetVersionValue() const { return m_nVersionValue; }
  void SetVersionValue(int64_t n) { m_nVersionValue = n; }
  uint16_t GetBuild() const { return m_nBuild; }
  void SetBuild(uint16_t n) { m_nBuild = n; }
  int32_t GetOptions() const { return m_nOptions; }
  void SetOptions(int32_t n) { m_nOptions = n; }
  int32_t GetGateTime() const { return m_nGateTime; }
  void SetGateTime(int32_t n) { m_nGateTime = n; }
  uint16_t GetSquelch() const { return m_nSquelch; }
  void SetSquelch(uint16_t n) { m_nSquelch = n; }
  int32_t GetPhase1() const { return m_nPhase1; }
  void SetPhase1(int32_t n) { m_nPhase1 = n; }
  int32_t GetPhase2() const { return m_nPhase2; }
  void SetPhase2(int32_t n) { m_nPhase2 = n; }
  int32_t GetSync() const { return m_nSync; }
  void SetSync(int32_t n) { m_nSync = n; }
  uint32_t GetWord27() const { return m_nWord27; }
  void SetWord27(uint32_t n) { m_nWord27 = n; }
  uint8_t GetByte28() const { return m_nByte28; }
  void SetByte28(uint8_t n) { m_nByte28 = n; }
  uint8_t GetNetworkPort() const { return m_nNetworkPort; }
  void SetNetworkPort(uint8_t n) { m_nNetworkPort = n; }
  uint8_t GetByte30() const { return m_nByte30; }
  void SetByte30(uint8_t n) { m_nByte30 = n; }
  int32_t GetIpAddress() const { return m_nIpAddress; }
  void SetIpAddress(int32_t n) { m_nIpAddress = n; }
  int32_t GetSubnetMask() const { return m_nSubnetMask; }
  void SetSubnetMask(int32_t n) { m_nSubnetMask = n; }
  int32_t GetGateway() const { return m_nGateway; }
  void SetGateway(int32_t n) { m_nGateway = n; }
  int32_t GetDnsServer() const { return m_nDnsServer; }
  void SetDnsServer(int32_t n) { m_nDnsServer = n; }
  // Fields 35 and 36: the ping-box counts the decoder expects and last saw.
  uint8_t GetByte35() const { return m_nByte35; }
  void SetByte35(uint8_t n) { m_nByte35 = n; }
  uint8_t GetByte36() const { return m_nByte36; }
  void SetByte36(uint8_t n) { m_nByte36 = n; }
  uint8_t GetByte37() const { return m_nByte37; }
  void SetByte37(uint8_t n) { m_nByte37 = n; }
  // Fields 38 to 41 (index 0 to 3): the decoder's input assignments.
  int32_t GetWord38To41(int nIndex) const { return nIndex >= 0 && nIndex < 4 ? m_nWords38[nIndex] : 0; }
  void SetWord38To41(int nIndex, int32_t n) {
    if (nIndex >= 0 && nIndex < 4) m_nWords38[nIndex] = n;
  }
  int32_t GetWord42() const { return m_nWord42; }
  void SetWord42(int32_t n) { m_nWord42 = n; }

  const CDMDecoderState& GetState() const { return m_state; }
  CDMDecoderState& GetState() { return m_state; }

 protected:
  uint32_t m_nId = 0;
  int32_t m_nWord1 = 0;
  int32_t m_nPortId = 0;
  int32_t m_nRelatedId1 = -1;
  int32_t m_nRelatedId2 = -1;
  std::string m_strTimelineName;
  int32_t m_nTimelineId = 0;
  int32_t m_nAssignedTimeline = 0;
  int32_t m_nWord8 = -1;
  uint32_t m_nConnected = 0;
  uint32_t m_nWord10 = 0;
  uint8_t m_nByte11 = 0;
  uint32_t m_nType = 0;
  std::string m_strName = "Unknown";
  uint8_t m_nByte14 = 0;
  std::string m_strVersion;
  std::string m_strText16;
  std::string m_strText17;
  int32_t m_nVersionWord = 0;
  int64_t m_nVersionValue = 0;
  uint16_t m_nBuild = 0;
  int32_t m_nOptions = 0;
  int32_t m_nGateTime = 240;
  uint16_t m_nSquelch = 0;
  int32_t m_nPhase1 = 40;
  int32_t m_nPhase2 = 40;
  int32_t m_nSync = 5000;
  uint32_t m_nWord27 = 0;
  uint8_t m_nByte28 = 0;
  uint8_t m_nNetworkPort = 1;
  uint8_t m_nByte30 = 0;
  int32_t m_nIpAddress = 0;
  int32_t m_nSubnetMask = 0;
  int32_t m_nGateway = 0;
  int32_t m_nDnsServer = 0;
  uint8_t m_nByte35 = 0;
  uint8_t m_nByte36 = 0;
  uint8_t m_nByte37 = 0;
  int32_t m_nWords38[4] = {1, 0, 2, 3};
  int32_t m_nWord42 = 0;

  CDMDecoderState m_state;
};

// A decoder as the decoder module reports it, with the history of its status reports.
class CDMDecoder : public CDMDecoderRecord {
 public:
  static constexpr int kMaxStatusHistory = 200;

  // Option bits (field 21).
  enum : int32_t { kOptionGps = 1 << 0, kOptionGprs = 1 << 1, kOptionFlash = 1 << 2, kOptionModem = 1 << 3,
                   kOptionDev = 1 << 15 };

  CDMDecoder();
  CDMDecoder(const CDMDecoder&) = delete;
  CDMDecoder& operator=(const CDMDecoder&) = delete;
  // Frees the status history.
  virtual ~CDMDecoder();

  // The full record after the id (fields 1 to 42). A decoder reported as not connected loses
  // its status history.
  bool Read(CZBBuffer& buffer);
  // The full record with the id first, as the decoder module sends it.
  void WriteRecord(CZBBuffer& buffer);
  // The change-request form a client sends with MSG_DEC_DECODER_MODIFIED: the id and the
  // settings a client may change, in the order the decoder module applies them.
  void Write(CZBBuffer& buffer);
  // The state values (MSG_DEC_DECODER_STATE after the id).
  bool ReadState(CZBBuffer& buffer);
  void WriteState(CZBBuffer& buffer);

  // Appends a copy of the report; beyond kMaxStatusHistory reports the oldest is dropped. The
  // copy becomes the last status.
  void AddStatus(const CDMStatus& status);
  // Oldest first.
  const CObjectVector<CDMStatus>& GetStatusHistory() const { return m_history; }
  // The newest report, or null.
  const CDMStatus* GetLastStatus() const { return m_pLastStatus; }

  // "gps", "gprs", "modem", "flash", "dev" for the bits that are set, in that order, joined
  // by ", "; empty when none is set.
  std::string GetOptionsText() const;
  bool HasGps() const { return (m_nOptions & kOptionGps) != 0; }
  bool HasGprs() const { return (m_nOptions & kOptionGprs) != 0; }
  bool HasFlash() const { return (m_nOptions & kOptionFlash) != 0; }
  bool HasModem() const { return (m_nOptions & kOptionModem) != 0; }
  bool HasDevOption() const { return (m_nOptions & kOptionDev) != 0; }

  // True when byte 35 is 0 or byte 36 is not below it.
  bool HasRoom() const { return m_nByte35 == 0 || m_nByte36 >= m_nByte35; }

  // "02-4B-51-xx-xx-xx" of the id and of the two related ids.
  std::string GetIdText() const;
  std::string GetRelatedIdText1() const;
  std::string GetRelatedIdText2() const;
  // Dotted texts; the addresses are held in network byte order (the first byte in memory is
  // the first number).
  std::string GetIpAddressText() const;
  std::string GetSubnetMaskText() const;
  std::string GetGatewayText() const;
  std::string GetDnsServerText() const;

 protected:
  // Every field of the record and the state, not the history: a change record is a copy of
  // the settings, not of the reports.
  void CopyFields(const CDMDecoder& other) { static_cast<CDMDecoderRecord&>(*this) = other; }

 private:
  void ClearStatusHistory();

  CObjectVector<CDMStatus> m_history;
  CDMStatus* m_pLastStatus = nullptr;
};

// A client's change of a decoder: a copy of its settings that the client edits and commits.
class CModifyDecoder : public CDMDecoder {
 public:
  CModifyDecoder() = default;
  CModifyDecoder& operator=(const CDMDecoder& other) {
    CopyFields(other);
    return *this;
  }
  CModifyDecoder& operator=(const CModifyDecoder& other) { return *this = static_cast<const CDMDecoder&>(other); }
};

using CModifyDecoderVector = CModifyVector<CDMDecoder, CModifyDecoder>;
