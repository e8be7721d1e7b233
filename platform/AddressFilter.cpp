/*
 * Turns a text list of IPv4 networks into network and mask pairs and tests peer addresses against
 * them. Both sides are compared in host byte order, so addresses are converted on the way in.
 */
#include "platform/AddressFilter.h"

#include <arpa/inet.h>

#include <cctype>

namespace platform {

namespace {

// A decimal number of one to three digits and at most nMax; the whole text must be used.
bool ParseDecimal(const std::string& strText, uint32_t nMax, uint32_t& nValue) {
  // Three digits give at most 999, so the sum cannot overflow. Leading zeros are accepted and stay
  // decimal: "010" is 10.
  if (strText.empty() || strText.size() > 3) return false;
  nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return false;
    nValue = nValue * 10 + static_cast<uint32_t>(c - '0');
  }
  return nValue <= nMax;
}

}  // namespace

bool CAddressFilter::ParseAddress(const std::string& strText, uint32_t& nAddress) {
  uint32_t nHost = 0;
  size_t nStart = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t nDot = strText.find('.', nStart);
    // The first three parts need a dot after them and the last must have none, so "1.2.3" and
    // "1.2.3.4.5" both fail.
    if ((i < 3) != (nDot != std::string::npos)) return false;
    const std::string strPart = strText.substr(nStart, i < 3 ? nDot - nStart : std::string::npos);
    uint32_t nPart = 0;
    if (!ParseDecimal(strPart, 255, nPart)) return false;
    nHost = nHost << 8 | nPart;
    nStart = nDot + 1;
  }
  nAddress = htonl(nHost);
  return true;
}

bool CAddressFilter::Parse(const std::string& strList, std::string& strBadEntry) {
  std::vector<SEntry> entries;
  std::string strEntry;
  auto Take = [&]() {
    if (strEntry.empty()) return true;
    const size_t nSlash = strEntry.find('/');
    uint32_t nAddress = 0, nPrefix = 32;
    const bool bOk = ParseAddress(strEntry.substr(0, nSlash), nAddress) &&
                     (nSlash == std::string::npos || ParseDecimal(strEntry.substr(nSlash + 1), 32, nPrefix));
    if (!bOk) {
      strBadEntry = strEntry;
      return false;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
    // gives 0xFFFFFF00.
    const uint32_t nMask = nPrefix == 0 ? 0 : 0xFFFFFFFFu << (32 - nPrefix);
    entries.push_back(SEntry{ntohl(nAddress) & nMask, nMask});
    strEntry.clear();
    return true;
  };
  for (char c : strList) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      if (!Take()) return false;
    } else {
      strEntry += c;
    }
  }
  // The last entry has no separator after it to trigger this.
  if (!Take()) return false;
  m_Entries.swap(entries);
  return true;
}

bool CAddressFilter::IsAllowed(uint32_t nAddress) const {
  if (m_Entries.empty()) return true;
  const uint32_t nHost = ntohl(nAddress);
  for (const SEntry& entry : m_Entries)
    if ((nHost & entry.nMask) == entry.nNetwork) return true;
  return false;
}

}  // namespace platform
