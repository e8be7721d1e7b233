#pragma once
// Reading what the test console wrote: its lines, a line by its start, and an export by the
// line in front of it.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace consoleoutput {

inline std::vector<std::string> Lines(const std::string& strText) {
  std::vector<std::string> lines;
  std::istringstream in(strText);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& strLine) {
  return std::find(lines.begin(), lines.end(), strLine) != lines.end();
}

// The words of the first line from nFrom on that starts with the text, or none.
inline std::vector<std::string> LineAfter(const std::vector<std::string>& lines, const std::string& strStart,
                                          size_t nFrom = 0) {
  for (size_t i = nFrom; i < lines.size(); ++i)
    if (lines[i].rfind(strStart, 0) == 0) {
      std::vector<std::string> words;
      std::istringstream in(lines[i]);
      for (std::string w; in >> w;) words.push_back(w);
      return words;
    }
  return {};
}

// The text that follows the line "<what> <handle> <length>".
inline std::string Export(const std::string& strOut, const std::string& strWhat, size_t nHandle) {
  const std::string strHead = "\n" + strWhat + " " + std::to_string(nHandle) + " ";
  const size_t n = strOut.find(strHead);
  if (n == std::string::npos) return std::string();
  const size_t nLength = std::stoul(strOut.substr(n + strHead.size()));
  const size_t nStart = strOut.find('\n', n + 1) + 1;
  return strOut.substr(nStart, nLength);
}

}  // namespace consoleoutput
