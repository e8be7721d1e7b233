/*
 * Checks the CRC, cipher and gzip functions against fixed values, recorded decoder traffic and the
 * system's gzip. The CRC tests share a fixture that fills the lookup table which Crc16 and
 * Crc16String take as their first argument. Each recording is split into the covered bytes and the
 * stored CRC, and the CRC is computed again. The gzip test carries one packed buffer through its
 * steps, up to a temporary file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <zlib.h>

#include "foundation/Checksums.h"

namespace {

struct Crc : ::testing::Test {
  uint16_t table[256];
  void SetUp() override { Crc16Table(table); }
};

TEST_F(Crc, TableAndKnownValues) {
  EXPECT_EQ(table[0], 0x0000); EXPECT_EQ(table[1], 0x1021);
  EXPECT_EQ(table[2], 0x2042); EXPECT_EQ(table[3], 0x3063);
  EXPECT_EQ(table[255], 0x1EF0);
  struct Case { std::string bytes; uint16_t crc, crcString; };
  // The columns part where the last byte is 0x80 or more: widened with its sign, 0x80 becomes
  // 0xFF80, which flips the high byte of the result, 0xE170 ^ 0xFF00 = 0x1E70.
  const Case cases[] = {
      {"123456789", 0xA69D, 0xA69D},
      {"abc", 0xD278, 0xD278},
      {"", 0xFFFF, 0xFFFF},
      {"\x80", 0xE170, 0x1E70},        // the string form widens with the sign
      {"\x41\xE9", 0x5CE6, 0xA3E6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc16(table, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.crc) << c.bytes;
    EXPECT_EQ(Crc16String(table, c.bytes.c_str()), c.crcString) << c.bytes;
  }
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Every frame the decoder sent: CRC over the unescaped frame with its CRC bytes zeroed,
// stored little-endian at offsets 4 and 5.
TEST_F(Crc, AcceptsEveryRealP3Frame) {
  std::ifstream in(VELION_TESTDATA "/p3/decoder-capture.hex");
  ASSERT_TRUE(in) << "missing capture";
  std::string line;
  int frames = 0, escaped = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<uint8_t> wire = FromHex(line), frame;
    // Ten wire bytes leave at least six after unescaping, so the indexes up to 5 used below exist.
    ASSERT_GE(wire.size(), 10u);
    for (size_t i = 0; i < wire.size(); ++i) {
      // 0x8D marks an escape: the byte after it was sent 0x20 higher, so 8D AE becomes 8E. The
      // bounds keep the first and the last byte out of this, so the frame markers stay as they
      // are.
      if (wire[i] == 0x8D && i > 0 && i + 1 < wire.size() - 1) {
        frame.push_back(static_cast<uint8_t>(wire[++i] - 0x20));
        ++escaped;
      } else {
        frame.push_back(wire[i]);
      }
    }
    ASSERT_EQ(frame.front(), 0x8E);
    ASSERT_EQ(frame.back(), 0x8F);
    // The length field, low byte first, counts the unescaped frame with both markers: 1F 00 means
    // 31 bytes.
    ASSERT_EQ(frame[2] | frame[3] << 8, static_cast<int>(frame.size())) << line;
    const uint16_t stored = static_cast<uint16_t>(frame[4] | frame[5] << 8);
    frame[4] = frame[5] = 0;
    EXPECT_EQ(Crc16(table, frame.data(), frame.size()), stored) << line;
    ++frames;
  }
  // The exact count makes a shortened capture fail, and the escape count shows that the unescaping
  // branch ran.
  EXPECT_EQ(frames, 1388);
  EXPECT_GT(escaped, 0);
}

// P98: the CRC covers the text after SOH up to and including the separator before 'x'.
TEST_F(Crc, AcceptsEveryRealP98Line) {
  std::ifstream in(VELION_TESTDATA "/p98/decoder-lines.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  int lines = 0;
  for (size_t start = 0; (start = all.find('\x01', start)) != std::string::npos; ++start) {
    const size_t end = all.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start + 1, end - start - 1);
    // Searched from the back, so an 'x' earlier in the text is not taken for the one before the
    // CRC digits.
    const size_t x = line.rfind('x');
    ASSERT_NE(x, std::string::npos);
    const std::string covered = line.substr(0, x);
    const auto stored = static_cast<uint16_t>(std::stoul(line.substr(x + 1), nullptr, 16));
    EXPECT_EQ(Crc16String(table, covered.c_str()), stored) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 3);
}

TEST(Tea, PublishedVectorAndRoundTrip) {
  uint8_t block[8] = {0};
  const uint8_t zeroKey[16] = {0};
  EXPECT_EQ(TeaEncipher(block, zeroKey), 0x41EA3A0Au);
  // TeaEncipher returns one half and leaves the other in bytes 4 to 7, low byte first. Byte 7 is
  // 0x94 here, which shifted by 24 does not fit a signed int, hence the cast.
  const uint32_t z = block[4] | block[5] << 8 | block[6] << 16 | static_cast<uint32_t>(block[7]) << 24;
  EXPECT_EQ(z, 0x94BAA940u);

  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t plain[8] = {0x8E, 0x02, 0x1F, 0x00, 0xFF, 0x80, 0x7F, 0x01};
  uint8_t work[8];
  std::copy(plain, plain + 8, work);
  TeaEncipher(work, key);
  // Without this check two functions that change nothing would pass the round trip.
  EXPECT_FALSE(std::equal(plain, plain + 8, work));
  TeaDecipher(work, key);
  EXPECT_TRUE(std::equal(plain, plain + 8, work));
}

TEST(Gzip, RoundTripAndSystemGunzipReadsIt) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "passing " + std::to_string(i) + "\n";
  std::vector<uint8_t> packed(text.size() + 1024);
  // The length goes in as the room in the buffer and comes back as the bytes written.
  size_t packedLen = packed.size();
  ASSERT_EQ(GzipCompress(packed.data(), &packedLen, reinterpret_cast<const uint8_t*>(text.data()), text.size()), Z_OK);
  ASSERT_LT(packedLen, text.size());

  std::vector<uint8_t> unpacked(text.size());
  size_t unpackedLen = unpacked.size();
  ASSERT_EQ(GzipDecompress(unpacked.data(), &unpackedLen, packed.data(), packedLen), Z_OK);
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.begin() + unpackedLen), text);

  // Too small a destination is an error, never a silent success.
  size_t tinyLen = 10;
  EXPECT_NE(GzipDecompress(unpacked.data(), &tinyLen, packed.data(), packedLen), Z_OK);
  size_t tinyPack = 8;
  EXPECT_NE(GzipCompress(packed.data(), &tinyPack, reinterpret_cast<const uint8_t*>(text.data()), text.size()), Z_OK);
  // Garbage is a data error.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  size_t junkLen = unpacked.size();
  EXPECT_EQ(GzipDecompress(unpacked.data(), &junkLen, junk, sizeof junk), Z_DATA_ERROR);

  char path[] = "/tmp/gzipXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, packed.data(), packedLen), static_cast<ssize_t>(packedLen));
  close(fd);
  const std::string cmd = std::string("gzip -dc < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for gzip and gives its exit status. A mismatch does not leave the test here, so
  // the file is still removed.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  EXPECT_EQ(out, text);
}

TEST(Crc32, MatchesZlib) {
  const uint8_t data[] = "123456789";
  // The array also holds a terminating zero, which the length 9 leaves out.
  EXPECT_EQ(Crc32(0, data, 9), 0xCBF43926u);
}

}  // namespace
