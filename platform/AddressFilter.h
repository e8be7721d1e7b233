#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An allow-list of peer addresses for a listening service. Entries are dotted IPv4 addresses,
// optionally with a prefix length ("192.168.1.0/24"), separated by commas, semicolons or
// white space. An empty list allows every address, as the services did before lists existed.
//
// Addresses are IPv4 in network byte order. Immutable after Parse; any thread may ask.
class CAddressFilter {
 public:
  // Replaces the list. A text with an entry that does not parse changes nothing and gives
  // false with the entry in strBadEntry.
  bool Parse(const std::string& strList, std::string& strBadEntry);
  bool IsAllowed(uint32_t nAddress) const;
  bool IsEmpty() const { return m_Entries.empty(); }

  // A dotted address ("a.b.c.d", each part 0..255) in network byte order.
  static bool ParseAddress(const std::string& strText, uint32_t& nAddress);

 private:
  struct SEntry {
    uint32_t nNetwork;  // host byte order, masked
    uint32_t nMask;     // host byte order
  };
  std::vector<SEntry> m_Entries;
};

}  // namespace platform
