#pragma once
// A client view as text, for comparing what two consoles show.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "views/client/ZBView.h"

namespace console {

// A view's labels and rows by key (label id, position, cell bytes), one line each: two
// consoles show the same table when these texts are equal.
inline std::string TableText(const CZBView& view) {
  std::string strText;
  char sz[64];
  for (const auto& [nId, strLabel] : view.GetLabels()) strText += "label " + std::to_string(nId) + " " + strLabel + "\n";
  std::map<uint32_t, const CZBViewRow*> rows;
  for (const auto& entry : view.GetRowMap()) rows[static_cast<uint32_t>(entry.first)] = entry.second;
  for (const auto& [nKey, pRow] : rows) {
    std::snprintf(sz, sizeof sz, "row %u %u %u ", static_cast<unsigned>(nKey), static_cast<unsigned>(pRow->m_nLabel),
                  static_cast<unsigned>(pRow->m_nPosition));
    strText += sz;
    for (uint32_t i = 0; i < pRow->m_Data.GetLength(); ++i) {
      std::snprintf(sz, sizeof sz, "%02x", pRow->m_Data.GetData()[i]);
      strText += sz;
    }
    strText += "\n";
  }
  return strText;
}

}  // namespace console
