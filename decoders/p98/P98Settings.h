#pragma once
#include <string>

// The P98 constant that belongs to the installation rather than to the code: the guard
// number that the protocol-mode command (37) carries. It is a module setting of the Decoder
// Manager (see CProtocolOwner) with no built-in value: while it is unset the command is
// never sent, since a wrong guard is a command the decoder may take in an unknown way.
struct SP98Settings {
  // Seven decimal digits, as they are sent; empty while unset.
  std::string strModeGuard;

  bool HasModeGuard() const { return !strModeGuard.empty(); }
  // Exactly seven decimal digits (blanks around them allowed); false, guard unchanged,
  // otherwise.
  static bool ParseModeGuard(const std::string& strText, std::string& strGuard);
};
