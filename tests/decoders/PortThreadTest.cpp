// Port threads on real lines: serial ports on pseudo-terminals, TCP/IP ports to decoders on
// loopback.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "PortTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/p98/P98Protocol.h"
#include "decoders/ports/PortProtocol.h"
#include "decoders/ports/SerialThread.h"
#include "decoders/ports/SocketThread.h"
#include "platform/PseudoTerminal.h"

namespace {

using namespace porttest;

// A settle time for checks that something did not happen again; long enough that a repeat
// would have shown, and it only adds to the test's run time.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// What the port sends a decoder of the other protocol.
std::vector<uint8_t> ModeCommand(CPortCollector& owner, uint32_t nMode) {
  // The encoder is separate from the port, so the expected bytes do not disturb the protocol
  // object under test. It is given the port's owner, so anything it takes from there matches what
  // the port's own protocol takes.
  CP98Protocol encoder(0, &owner);
  SDecProtocolModeCommand command;
  command.nMode = nMode;
  return EncodeWith(encoder, MakeDecMessage(command));
}

size_t CountPosted(CPortCollector& owner, uint16_t nId) { return owner.posted.Count(nId); }

// Checks the choice twice: first as a pure function over the table, then through the protocol
// object that each thread type builds from a record with the same values.
TEST(PortProtocolChoice, TypeTcpPortAndP98ModeChooseTheProtocol) {
  struct SCase {
    uint8_t nType;
    uint32_t nTcpPort;
    bool bP98Mode;
    EPortProtocol eExpected;
  };
  // For type 0 only the P98 flag decides: both rows have TCP port 5100 and differ in the result.
  // For type 1 the TCP port decides and the flag has no say, so 5409 with the flag set is still
  // the envelope form, and 5100 without it is P98. Types 2 and 255 give no protocol whatever the
  // other values are.
  const std::vector<SCase> cases = {
      {0, 5100, false, EPortProtocol::kP3},  {0, 5100, true, EPortProtocol::kP98},
      {1, 5100, false, EPortProtocol::kP98}, {1, 5502, false, EPortProtocol::kP3Envelope},
      {1, 5409, true, EPortProtocol::kP3Envelope}, {1, 5403, false, EPortProtocol::kP3},
      {1, 10001, true, EPortProtocol::kP3},  {2, 5100, true, EPortProtocol::kNone},
      {255, 5409, false, EPortProtocol::kNone},
  };
  for (const SCase& c : cases)
    EXPECT_EQ(c.eExpected, ChoosePortProtocol(c.nType, c.nTcpPort, c.bP98Mode)) << int(c.nType) << " " << c.nTcpPort;

  // The objects a port makes from a record: the envelope flag, P98, and the COM number.
  CPortCollector owner;
  for (const SCase& c : cases) {
    // Types above 1 choose no protocol and have no thread class to build here.
    if (c.nType > 1) continue;
    std::unique_ptr<CCommunicationThread> pPort;
    CDMPort record = c.nType == 0 ? SerialRecord(4, false, c.bP98Mode) : TcpRecord("10.0.0.5", c.nTcpPort, false);
    // Set for TCP/IP records too, so that the flag is really present where it must be ignored:
    // type 1 with port 10001 and the flag set has to build plain P3.
    record.SetP98Mode(c.bP98Mode);
    if (c.nType == 0)
      pPort = std::make_unique<CSerialThread>(3, &owner);
    else
      pPort = std::make_unique<CSocketThread>(3, &owner);
    // The thread is not started. ReadSettings builds the protocol in the calling thread, so the
    // result can be looked at without a wait and without opening a device or a connection.
    ASSERT_TRUE(pPort->ReadSettings(*RecordMessage(MSG_DEC_PORT_ADDED, record)));
    const CBaseProtocol* p = pPort->GetProtocol();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, p->GetPortNumber());
    EXPECT_EQ(c.nType == 0 ? 4u : 0u, p->GetComPort());
    const auto* pP3 = dynamic_cast<const CP3Protocol*>(p);
    // The default branch stands for kP3 alone, because the kNone rows were skipped above. P3 and
    // its envelope form share one class and are told apart only by IsEnvelope.
    switch (c.eExpected) {
      case EPortProtocol::kP98: EXPECT_NE(nullptr, dynamic_cast<const CP98Protocol*>(p)); break;
      case EPortProtocol::kP3Envelope: ASSERT_NE(nullptr, pP3); EXPECT_TRUE(pP3->IsEnvelope()); break;
      default: ASSERT_NE(nullptr, pP3); EXPECT_FALSE(pP3->IsEnvelope()); break;
    }
  }
}

TEST(PortThread, RecordsReadWholeOrNotAtAll) {
  CPortCollector owner;
  CSocketThread port(2, &owner);
  const CDMPort record = TcpRecord("decoder-7", 5403, true, true);
  // The host and port are filled in so that a partly taken record would leave a trace in the
  // settings.
  auto pMessage = RecordMessage(MSG_DEC_PORT_MODIFIED, record);
  // Every cut short of the whole record leaves the settings as they were.
  for (uint32_t n = 0; n < pMessage->GetLength(); ++n) {
    CMessage cut(MSG_DEC_PORT_MODIFIED, 0, 0, 0);
    // The first cut, with n at 0, is an empty message; the last one lacks just a single byte.
    cut.WriteBytes(pMessage->GetData(), n);
    cut.Rewind();
    EXPECT_FALSE(port.ReadSettings(cut)) << n;
    // The host is empty in a fresh port. A read that stored fields as it went would show
    // "decoder-7" here on the longer cuts, although it returned false at the end.
    EXPECT_EQ("", port.GetSettings().GetHost());
  }
  ASSERT_TRUE(port.ReadSettings(*pMessage));
  // The number and type stay the thread's; everything else is taken.
  CZBBuffer written;
  port.WriteSettings(written);
  CDMPort expected = record;
  expected.SetId(2);
  CZBBuffer want;
  expected.Write(want);
  // Comparing the serialized bytes covers every field that a record writes, so a field added to
  // Write later is checked here as well.
  EXPECT_EQ(std::vector<uint8_t>(want.GetData(), want.GetData() + want.GetLength()),
            std::vector<uint8_t>(written.GetData(), written.GetData() + written.GetLength()));
}

TEST(PortThread, PortTextsNameLineValuesAndShowUnnamedOnesAsNumbers) {
  CPortCollector owner;
  CSerialThread serial(3, &owner);
  CDMPort record = SerialRecord(2, false);
  record.SetBaudRate(19200);
  record.SetDataBits(7);
  record.SetParity(1);
  record.SetStopBits(1);
  ASSERT_TRUE(serial.ReadSettings(*RecordMessage(MSG_DEC_PORT_ADDED, record)));
  // Parity 1 is shown as Odd and stop bits 1 as 1.5: the stored values are indexes, not the number
  // of stop bits. The short form leaves the line values out.
  EXPECT_EQ("Port 3 [COM 2 (19200, 7, Odd, 1.5)]", serial.GetDescription(false));
  EXPECT_EQ("Port 3 [COM 2]", serial.GetDescription(true));
  // Neither 7 as parity nor 9 as stop bits has a name, so the numbers themselves must appear in
  // the same places.
  record.SetParity(7);
  record.SetStopBits(9);
  ASSERT_TRUE(serial.ReadSettings(*RecordMessage(MSG_DEC_PORT_ADDED, record)));
  EXPECT_EQ("Port 3 [COM 2 (19200, 7, 7, 9)]", serial.GetDescription(false));

  CSocketThread tcp(4, &owner);
  ASSERT_TRUE(tcp.ReadSettings(*RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("10.0.0.5", 5403, false))));
  EXPECT_EQ("Port 4 [TCP/IP Host (10.0.0.5, 5403)]", tcp.GetDescription(false));
  // The short form of a TCP/IP port keeps the TCP port and drops the host.
  EXPECT_EQ("Port 4 [TCP/IP 5403]", tcp.GetDescription(true));
}

// A serial port on a pseudo-terminal, started and added with the record.
struct SSerialFixture {
  // The order of these members matters. They are destroyed in reverse, so the port goes first,
  // while the owner it points to and the terminal it has open still exist.
  ptytest::CPseudoTerminal pty;
  CPortCollector owner;
  CSerialThread port{0, &owner};

  // Timeouts, device path and P98 settings are all in place before Start, so the thread cannot
  // open the port with anything else. Tests of a stalled line pass a shorter send timeout.
  explicit SSerialFixture(const CDMPort& record, int64_t nSendTimeoutMs = 10000) {
    port.SetTimeouts(5000, nSendTimeoutMs);
    // Maps the record's COM number to the terminal's slave side. The test then plays the decoder
    // on the master side.
    owner.devices[record.GetComPort()] = pty.SlavePath();
    CDMPort p98 = record;
    owner.SetP98Settings([] {
      SP98Settings s;
      s.strModeGuard = "1234567";
      return s;
    }());
    // EXPECT and not ASSERT, since the fatal assertions of GoogleTest return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(port.Start());
    // Post only queues the record, and the port opens later on its own thread. A test therefore
    // has to wait for the "portopen" log before it relies on the line.
    port.Post(RecordMessage(MSG_DEC_PORT_ADDED, p98));
  }
};

TEST(SerialPortThread, BytesArriveDecodedAndCommandsGoOutWholeBackToBack) {
  CDMPort record = SerialRecord(1, true);
  record.SetParity(1);
  SSerialFixture f(record);
  ASSERT_TRUE(f.pty.IsValid());
  ASSERT_TRUE(f.owner.WaitForLog("portopen", "Port 0 [COM 1 (9600, 8, Odd, 1)] opened"));
  ASSERT_EQ(1u, f.owner.Notices().size());
  EXPECT_EQ(MSG_DEC_PORT_ADDED, f.owner.Notices()[0].first);
  // Parity 1 is odd on the line.
  termios tio{};
  ASSERT_TRUE(f.pty.LineSettings(tio));
  // CMSPAR is in the mask because, together with PARODD, it would mean mark parity. Only PARODD
  // without CMSPAR is plain odd parity.
  EXPECT_EQ(static_cast<tcflag_t>(PARODD), tio.c_cflag & (PARODD | CMSPAR));
  EXPECT_EQ(B9600, cfgetospeed(&tio));

  // Two passings, the second cut across two writes.
  const std::vector<uint8_t> first = PassFrame(1001), second = PassFrame(1002);
  ASSERT_TRUE(f.pty.Send(first));
  // Five bytes end inside the frame, so the port has to keep them and join them with the rest.
  // Otherwise passing 1002 would be lost or misread.
  ASSERT_TRUE(f.pty.Send(std::vector<uint8_t>(second.begin(), second.begin() + 5)));
  ASSERT_TRUE(f.pty.Send(std::vector<uint8_t>(second.begin() + 5, second.end())));
  ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_PASS_RECORD, 2));
  std::vector<uint32_t> transponders;
  for (const SSeen& s : f.owner.posted.ItemsWithId(MSG_DEC_PASS_RECORD)) {
    // The collector keeps an id and a payload, so a message is built again from them before the
    // record is read.
    CMessage m(MSG_DEC_PASS_RECORD, 0, 0, 0);
    m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    SDecPassRecord pass;
    ASSERT_TRUE(ReadsWhole(m, pass));
    EXPECT_EQ(0, pass.nPort);
    transponders.push_back(pass.nTransponder);
  }
  // The order counts as well as the content: the passing sent whole comes before the one sent in
  // two pieces.
  EXPECT_EQ((std::vector<uint32_t>{1001, 1002}), transponders);

  // Commands posted back to back leave whole and in order.
  CP3Protocol reference(0, &f.owner, false);
  std::vector<uint8_t> expected;
  SDecResendCommand resend;
  resend.nPort = 0;
  resend.nDecoderId = 0x123456;
  resend.bHasRange = true;
  resend.nFirstId = 10;
  resend.nLastId = 20;
  for (int i = 0; i < 20; ++i) {
    // The unary plus turns both lambdas into function pointers of one type, which the braced list
    // needs. Each maker is called twice, once for the expected bytes and once for the message
    // handed to the port.
    for (auto* pMake : {+[] { return Command(MSG_DEC_PING, 0); }, +[] { return Command(MSG_DEC_VERSION, 0); }}) {
      const std::vector<uint8_t> bytes = EncodeWith(reference, pMake());
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      f.port.Post(pMake());
    }
    const std::vector<uint8_t> bytes = EncodeWith(reference, MakeDecMessage(resend));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    f.port.Post(MakeDecMessage(resend));
  }
  // Twenty rounds of three commands make 60 in one stream. Comparing it as a whole would show a
  // command that was lost, split by another or sent out of turn.
  EXPECT_EQ(expected, f.pty.Receive(expected.size()));
}

TEST(SerialPortThread, AnUnpluggedDeviceClosesThePortOnceAndSaysSo) {
  SSerialFixture f(SerialRecord(1, true));
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  // Closing the master hangs up the slave side, which to the port looks like a serial device being
  // pulled out.
  f.pty.CloseMaster();
  ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_CONNECTION_LOST));
  ASSERT_TRUE(f.owner.WaitForLog("portclose"));
  Settle();
  EXPECT_EQ(1u, CountPosted(f.owner, MSG_DEC_CONNECTION_LOST));
  EXPECT_EQ(1u, f.owner.CountLogs("portclose"));
  EXPECT_EQ(1u, f.owner.CountLogs("porterror"));
  EXPECT_NE(std::string::npos, f.owner.LogTexts("porterror")[0].find("hung up or went away"));
  const auto notices = f.owner.Notices();
  // The first notice is the one for the added port. The second tells clients that the port is now
  // closed, with the opened flag cleared in the record.
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(MSG_DEC_PORT_MODIFIED, notices[1].first);
  EXPECT_FALSE(notices[1].second.IsOpened());
  EXPECT_FALSE(f.port.IsOpen());
  // Commands to the closed port go nowhere and break nothing.
  f.port.Post(Command(MSG_DEC_PING, 0));
  Settle();
  EXPECT_EQ(1u, CountPosted(f.owner, MSG_DEC_CONNECTION_LOST));
}

TEST(SerialPortThread, ALineThatTakesNothingDropsItsCommandsAndPassingsStillArrive) {
  // With 500 ms in place of the fixture's ten seconds, the stall is noticed early in the test.
  SSerialFixture f(SerialRecord(1, true), 500);
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  // The device reads nothing: far more than the line's buffers hold.
  SDecDisplayTextCommand text;
  text.nPort = 0;
  text.strText = std::string(250, 'T');
  // 2000 texts of 250 characters are half a million characters before any framing, and nobody
  // reads them.
  for (int i = 0; i < 2000; ++i) f.port.Post(MakeDecMessage(text));
  ASSERT_TRUE(f.owner.WaitForLog("porterror", "write(): the decoder took no byte for 500 ms; the commands waiting"));
  // A stalled serial line costs only the waiting commands: bytes are dropped, but the port stays
  // open and no loss is reported. A TCP/IP port in the same state is given up instead, as a later
  // test checks.
  EXPECT_GT(f.port.GetDroppedBytes(), 0u);
  EXPECT_TRUE(f.port.IsOpen());
  EXPECT_EQ(0u, CountPosted(f.owner, MSG_DEC_CONNECTION_LOST));
  EXPECT_EQ(0u, f.owner.CountLogs("portclose"));

  // The decoder still sends passings, and they are read.
  ASSERT_TRUE(f.pty.Send(PassFrame(4711)));
  ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_PASS_RECORD));
  // Once it reads again, a new command goes out whole after what the line still held. On a
  // loaded machine the rest of that may pause longer than any quiet spell the test could wait
  // for, so the ping is looked for where it must be: last, and whole.
  std::vector<uint8_t> got = f.pty.Receive(SIZE_MAX, 300);
  EXPECT_FALSE(got.empty());
  CP3Protocol reference(0, &f.owner, false);
  const std::vector<uint8_t> ping = EncodeWith(reference, Command(MSG_DEC_PING, 0));
  f.port.Post(Command(MSG_DEC_PING, 0));
  const auto endsWithPing = [&] {
    // The size is compared first, because with fewer bytes than a ping the start of the range
    // would lie before the beginning of the vector.
    return got.size() >= ping.size() && std::equal(ping.begin(), ping.end(), got.end() - ping.size());
  };
  while (!endsWithPing()) {
    // Reading single bytes lets the loop stop exactly at the end of the ping. An empty result
    // means that nothing more came within the wait, and the check below then fails with the byte
    // count.
    const std::vector<uint8_t> more = f.pty.Receive(1);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(endsWithPing()) << got.size() << " bytes came, the last not the ping";
}

TEST(SerialPortThread, LineValuesWithoutATermiosFormAreLoggedAsNumbersAndThePortOpens) {
  CDMPort record = SerialRecord(1, true);
  record.SetParity(7);
  record.SetBaudRate(12345);
  SSerialFixture f(record);
  ASSERT_TRUE(f.owner.WaitForLog("porterror"));
  // The first error names the call and the value it could not set. The prefix is the port's long
  // description, where parity 7 also stands as a number.
  EXPECT_EQ("Port 0 [COM 1 (12345, 8, 7, 1)] tcsetattr(): the line cannot take baud rate 12345",
            f.owner.LogTexts("porterror")[0]);
  // A value that the line cannot take is reported but does not stop the open.
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  EXPECT_TRUE(f.port.IsOpen());
}

TEST(SerialPortThread, ACOMNumberWithoutADeviceFailsToOpen) {
  // The serial fixture is not used here, as it would register a device for the COM number. With no
  // entry in the owner's devices, COM 9 leads nowhere.
  CPortCollector owner;
  CSerialThread port(5, &owner);
  ASSERT_TRUE(port.Start());
  port.Post(RecordMessage(MSG_DEC_PORT_ADDED, SerialRecord(9, true)));
  ASSERT_TRUE(owner.WaitForLog("portfailopen", "Port 5 [COM 9 (9600, 8, None, 1)] failed to open"));
  ASSERT_TRUE(owner.WaitForLog("porterror", "open(): no device has this COM number"));
  // The second notice corrects the first: the record asked for an open port, and clients must
  // learn that it did not open.
  ASSERT_TRUE(owner.posted.WaitForId(MSG_DEC_PORT_NOTICE, 2));
  const auto notices = owner.Notices();
  EXPECT_EQ(MSG_DEC_PORT_MODIFIED, notices[1].first);
  EXPECT_FALSE(notices[1].second.IsOpened());
}

TEST(SerialPortThread, ModifiedSettingsReopenOnlyForLineChangesAndCloseEvenWhenClosed) {
  SSerialFixture f(SerialRecord(1, true));
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  // nNotices is the total since the start, not the number for this call. The added port accounts
  // for the first, so the first change waits for 2. The log counts are read straight after the
  // wait, so these checks rely on the notice following the close and open it reports.
  auto Modify = [&](const CDMPort& record, size_t nNotices) {
    f.port.Post(RecordMessage(MSG_DEC_PORT_MODIFIED, record));
    return f.owner.posted.WaitForId(MSG_DEC_PORT_NOTICE, nNotices);
  };
  CDMPort record = SerialRecord(1, true);
  // Auto reconnect is not a value of the line, so the record is taken without closing: still one
  // open and no close.
  record.SetAutoReconnect(false);
  ASSERT_TRUE(Modify(record, 2));
  EXPECT_EQ(1u, f.owner.CountLogs("portopen"));
  EXPECT_EQ(0u, f.owner.CountLogs("portclose"));

  // A new baud rate needs the line set up again, which shows as one more close and one more open.
  record.SetBaudRate(38400);
  ASSERT_TRUE(Modify(record, 3));
  EXPECT_EQ(2u, f.owner.CountLogs("portopen"));
  EXPECT_EQ(1u, f.owner.CountLogs("portclose"));
  termios tio{};
  ASSERT_TRUE(f.pty.LineSettings(tio));
  // Read from the terminal itself, so it shows that the second open applied the new speed and not
  // only that the settings hold it.
  EXPECT_EQ(B38400, cfgetospeed(&tio));

  record.SetOpened(false);
  ASSERT_TRUE(Modify(record, 4));
  EXPECT_EQ(2u, f.owner.CountLogs("portclose"));
  // The same record again, with the port already closed. It still logs a close, which makes three,
  // while the opens stay at two.
  ASSERT_TRUE(Modify(record, 5));
  EXPECT_EQ(3u, f.owner.CountLogs("portclose"));
  EXPECT_EQ(2u, f.owner.CountLogs("portopen"));
  EXPECT_FALSE(f.owner.Notices().back().second.IsOpened());
}

TEST(SerialPortThread, AP98PortAnswersItsFirstBlockAndLaterStatusOrPassingBlocksWithTheModeCommand) {
  SSerialFixture f(SerialRecord(1, true, true));
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  // A serial P98 port is expected to send mode 'b'; the TCP/IP P3 port tested below sends mode 3.
  const std::vector<uint8_t> mode = ModeCommand(f.owner, 'b');
  ASSERT_FALSE(mode.empty());
  // The first block, whatever it holds.
  ASSERT_TRUE(f.pty.Send({'x', 'y'}));
  EXPECT_EQ(mode, f.pty.Receive(mode.size()));
  // A later block that does not begin with '#' or '@': nothing; one that does: the command.
  ASSERT_TRUE(f.pty.Send({'z'}));
  // Keeps the blocks apart. If 'z' and '@' arrived in one read, the block would begin with 'z' and
  // get no answer, and the next Receive would wait in vain.
  Settle();
  ASSERT_TRUE(f.pty.Send({'@', '1'}));
  EXPECT_EQ(mode, f.pty.Receive(mode.size()));
  f.port.Post(Command(MSG_DEC_PING, 0));  // whatever P98 makes of it, nothing else came first
  Settle();
  ASSERT_TRUE(f.pty.Send({'#'}));
  // The extra 256 bytes leave room for whatever the ping put on the line. Only the tail is
  // compared, since the mode command has to come last.
  const std::vector<uint8_t> rest = f.pty.Receive(mode.size() + 256, 2000);
  ASSERT_GE(rest.size(), mode.size());
  EXPECT_EQ(mode, std::vector<uint8_t>(rest.end() - static_cast<ptrdiff_t>(mode.size()), rest.end()));
}

TEST(SerialPortThread, DialWritesOnlyModemTextsAndDialCharacters) {
  SSerialFixture f(SerialRecord(1, true));
  ASSERT_TRUE(f.owner.WaitForLog("portopen"));
  f.port.SetDialing("ATZ", "0123 456,#", false);
  // The init text and the dial command each end with CR LF, and "ATDT" goes before the number.
  // Space, comma and '#' pass through unchanged.
  const std::string strExpected = "ATZ\r\nATDT0123 456,#\r\n";
  const std::vector<uint8_t> got = f.pty.Receive(strExpected.size());
  EXPECT_EQ(strExpected, std::string(got.begin(), got.end()));
  EXPECT_TRUE(f.port.IsDialled());

  // A CR would start a second command; a ';' is no dial character.
  f.port.SetDialing("ATZ\rATH", "123;ATH0", false);
  ASSERT_TRUE(f.owner.WaitForLog("porterror", "modem init holds control characters"));
  ASSERT_TRUE(f.owner.WaitForLog("porterror", "not dialled"));
  f.port.Post(Command(MSG_DEC_PING, 0));
  CP3Protocol reference(0, &f.owner, false);
  const std::vector<uint8_t> ping = EncodeWith(reference, Command(MSG_DEC_PING, 0));
  // The ping being the very next bytes on the line proves that no part of either refused text was
  // written.
  EXPECT_EQ(ping, f.pty.Receive(ping.size()));

  f.port.RequestHangUp();
  // The request may be carried out after the call has returned, so the state is polled, with a
  // limit that keeps a failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (f.port.IsDialled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(f.port.IsDialled());
  // Hanging up also clears the stored number.
  EXPECT_EQ("", f.port.GetSettings().GetTelephone());
}

// A TCP/IP port to a decoder on loopback.
struct STcpFixture {
  // As in the serial fixture, the port comes last so that it is destroyed before the owner and the
  // decoder's listener.
  CDecoderHost decoder;
  CPortCollector owner;
  CSocketThread port{1, &owner};

  STcpFixture() {
    SP98Settings p98;
    p98.strModeGuard = "1234567";
    owner.SetP98Settings(p98);
  }
  // Starting is left to the test and not done in the constructor, so that timeouts and buffer
  // sizes can be changed before the port connects.
  void Add(const CDMPort& record) {
    EXPECT_TRUE(port.Start());
    port.Post(RecordMessage(MSG_DEC_PORT_ADDED, record));
  }
};

TEST(TcpPortThread, AP3PortAnswersAP98StatusBlockWithTheModeCommandAndNothingElse) {
  STcpFixture f;
  f.Add(TcpRecord("127.0.0.1", f.decoder.Port(), true));
  platform::CTcpSocket peer = f.decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  // The expected text stops before the TCP port, which is whatever the listener was given.
  ASSERT_TRUE(f.owner.WaitForLog("portopen", "Port 1 [TCP/IP Host (127.0.0.1, "));
  const std::vector<uint8_t> mode = ModeCommand(f.owner, 3);

  // One byte, then a passing: whether read apart or together, no mode command.
  ASSERT_EQ(platform::ESocketStatus::kOk, peer.SendAll("#", 1, kLong));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<uint8_t> pass = PassFrame(77);
  ASSERT_EQ(platform::ESocketStatus::kOk, peer.SendAll(pass.data(), pass.size(), kLong));
  ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_PASS_RECORD));
  CP3Protocol reference(1, &f.owner, false);
  const std::vector<uint8_t> ping = EncodeWith(reference, Command(MSG_DEC_PING, 1));
  f.port.Post(Command(MSG_DEC_PING, 1));
  // Had a mode command been sent for the '#' or the passing, its bytes would be in front of the
  // ping.
  EXPECT_EQ(ping, ReadBytes(peer, ping.size()));

  // A status line alone, and a framed line: the mode command each time, and only that.
  const std::vector<std::string> blocks = {"#123456", std::string("\x01#\t12;x1F\r\n", 10)};
  for (const std::string& strBlock : blocks) {
    ASSERT_EQ(platform::ESocketStatus::kOk, peer.SendAll(strBlock.data(), strBlock.size(), kLong));
    // Waiting for the answer before the next block is sent keeps the two blocks from being read as
    // one.
    EXPECT_EQ(mode, ReadBytes(peer, mode.size()));
  }
  f.port.Post(Command(MSG_DEC_PING, 1));
  EXPECT_EQ(ping, ReadBytes(peer, ping.size()));
}

TEST(TcpPortThread, ALostConnectionIsReportedOncePerOpenPeriod) {
  STcpFixture f;
  f.Add(TcpRecord("127.0.0.1", f.decoder.Port(), true));
  // The round number doubles as the expected total of opens, losses and closes, since the logs and
  // posted messages of both rounds add up in one owner.
  for (size_t nRound = 1; nRound <= 2; ++nRound) {
    platform::CTcpSocket peer = f.decoder.Accept();
    ASSERT_TRUE(peer.IsOpen()) << nRound;
    ASSERT_TRUE(f.owner.WaitForLog("portopen", "", nRound));
    peer.Close();
    ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_CONNECTION_LOST, nRound));
    Settle();
    EXPECT_EQ(nRound, CountPosted(f.owner, MSG_DEC_CONNECTION_LOST));
    // The loss stays marked as reported while the port is down. The second round shows that a new
    // open period can report again.
    EXPECT_TRUE(f.port.IsLossReported());
    EXPECT_FALSE(f.port.IsOpen());
    // The list's answer to the loss (ClosePort), then a client opens the port again.
    SPortControl close;
    close.nPort = 1;
    close.nValue = CCommunicationThread::kControlClose;
    f.port.Post(MakeDecMessage(MSG_DEC_PORT_VALUE, close));
    ASSERT_TRUE(f.owner.WaitForLog("portclose", "", nRound));
    // The record asks for an open port, so this makes the connection that the next round accepts.
    // After round 2 it starts one more, which the test does not wait for.
    f.port.Post(RecordMessage(MSG_DEC_PORT_MODIFIED, TcpRecord("127.0.0.1", f.decoder.Port(), true)));
  }
}

TEST(TcpPortThread, AHostThatDoesNotResolveConnectsNowhere) {
  for (const std::string& strHost : {std::string("no-such-host.invalid"), std::string(""), std::string("0.0.0.0")}) {
    SCOPED_TRACE(strHost);
    // A fixture for each host, so that logs and notices start from zero.
    STcpFixture f;
    f.Add(TcpRecord(strHost, f.decoder.Port(), true));
    ASSERT_TRUE(f.owner.WaitForLog("porterror", " host not found"));
    EXPECT_FALSE(f.decoder.Accept(300).IsOpen());
    ASSERT_TRUE(f.owner.posted.WaitForId(MSG_DEC_PORT_NOTICE, 2));
    EXPECT_FALSE(f.owner.Notices().back().second.IsOpened());
    EXPECT_EQ(0u, f.owner.CountLogs("portopen"));
  }
}

TEST(TcpPortThread, ADecoderThatTakesNothingLosesItsPortInTimeAndTheOthersGoOn) {
  STcpFixture stalled, other;
  stalled.port.SetTimeouts(2000, 500);
  // This has to come before the port connects. With small buffers at the receiver, the port's
  // writes stop being taken after far less data.
  ASSERT_TRUE(stalled.decoder.KeepReceiveBuffersSmall());
  stalled.Add(TcpRecord("127.0.0.1", stalled.decoder.Port(), true));
  other.Add(TcpRecord("127.0.0.1", other.decoder.Port(), true));
  platform::CTcpSocket stalledPeer = stalled.decoder.Accept();
  platform::CTcpSocket otherPeer = other.decoder.Accept();
  ASSERT_TRUE(stalledPeer.IsOpen() && otherPeer.IsOpen());
  ASSERT_TRUE(stalled.owner.WaitForLog("portopen"));
  ASSERT_TRUE(other.owner.WaitForLog("portopen"));

  // The decoder never reads.
  SDecDisplayTextCommand text;
  text.nPort = 1;
  text.strText = std::string(250, 'T');
  ASSERT_TRUE(QueueUntilLost(stalled.owner, [&] {
    // Each call queues 4000 texts of 250 characters, a million characters in all, so that the
    // buffers on both sides fill up.
    for (int i = 0; i < 4000; ++i) stalled.port.Post(MakeDecMessage(text));
  }));
  // Shows that the connection was given up because of the send timeout and not because the peer
  // closed it.
  ASSERT_TRUE(stalled.owner.WaitForLog("porterror", "write(): the decoder took no byte for 500 ms"));

  CP3Protocol reference(1, &other.owner, false);
  const std::vector<uint8_t> ping = EncodeWith(reference, Command(MSG_DEC_PING, 1));
  other.port.Post(Command(MSG_DEC_PING, 1));
  // The second port has its own thread and owner, so its ping must get through although the first
  // one stalled.
  EXPECT_EQ(ping, ReadBytes(otherPeer, ping.size()));
  EXPECT_EQ(0u, CountPosted(other.owner, MSG_DEC_CONNECTION_LOST));
}

}  // namespace
