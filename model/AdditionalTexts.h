#pragma once
#include <string>
#include <vector>

// The user-field values of tracks, events and runs: texts by index, counted from 0.

// More user fields than any list of field definitions holds; an index from outside (a console's
// edit) beyond it is refused instead of growing the list to its size.
constexpr int kMaxAdditionalTexts = 1024;

// The text at the index; empty outside the list.
inline std::string GetAdditionalText(const std::vector<std::string>& texts, int nIndex) {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= texts.size()) return std::string();
  return texts[static_cast<size_t>(nIndex)];
}

// Appends empty texts until the index exists, then sets it; false, nothing changed, for a
// negative index or one at or beyond kMaxAdditionalTexts.
inline bool SetAdditionalText(std::vector<std::string>& texts, int nIndex, const std::string& strText) {
  if (nIndex < 0 || nIndex >= kMaxAdditionalTexts) return false;
  if (static_cast<size_t>(nIndex) >= texts.size()) texts.resize(static_cast<size_t>(nIndex) + 1);
  texts[static_cast<size_t>(nIndex)] = strText;
  return true;
}
