#pragma once
// What the view tests share: the protocol decoder (ViewDecoder.h) and the stand-in data and
// view (ViewStandIns.h); CViewReader, which applies messages to one console's copy of a view
// (definition, complete set, added, modified, removed) and fails the test on any message that
// does not decode; and CViewTestModule, a module that keeps what it sends and logs, for the
// framework without a kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "views/ViewDecoder.h"
#include "views/ViewStandIns.h"

namespace viewtest {

// One console's copy of one view (one handle), built from the messages it receives.
class CViewReader {
 public:
  // Applies a view message; a message that does not decode fails the test.
  void Apply(uint16_t nId, const uint8_t* p, size_t n) {
    std::string why;
    if (nId == MSG_VIEW_OPEN) {
      ASSERT_TRUE(DecodeDefinition(p, n, m_def, why)) << why;
      m_bDefined = true;
      return;
    }
    ASSERT_TRUE(IsRowsId(nId)) << nId;
    ASSERT_TRUE(m_bDefined) << "rows before the definition";
    SRowsMessage m;
    ASSERT_TRUE(DecodeRows(p, n, nId, m_def, m, why)) << why;
    EXPECT_EQ(m.nHandle, m_def.nHandle);
    m_labels.clear();
    for (const auto& [nLabel, a, c] : m.labels) {
      EXPECT_EQ(a, c);
      m_labels[nLabel] = a;
    }
    if (nId == MSG_VIEW_ROWS) m_rows.clear();
    for (SRow& row : m.rows) {
      if (nId == MSG_VIEW_ROWS_REMOVED)
        m_rows.erase(row.nKey);
      else
        m_rows[row.nKey] = row;
    }
    m_messages.push_back(m);
  }
  void Apply(const CMessage& m) { Apply(m.m_nId, m.GetData(), m.GetLength()); }

  bool IsDefined() const { return m_bDefined; }
  const SDefinition& Definition() const { return m_def; }
  const std::map<uint32_t, SRow>& Rows() const { return m_rows; }
  const std::map<int32_t, std::string>& Labels() const { return m_labels; }
  const std::vector<SRowsMessage>& Messages() const { return m_messages; }

 private:
  bool m_bDefined = false;
  SDefinition m_def;
  std::map<uint32_t, SRow> m_rows;
  std::map<int32_t, std::string> m_labels;
  std::vector<SRowsMessage> m_messages;
};

class CViewTestModule : public CBaseModule {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) m_sent.emplace_back(pMessage);
  }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t, uint32_t) override {
    m_logs.push_back(strLabel + ": " + strText);
  }
  // Takes what was sent so far.
  std::vector<std::unique_ptr<CMessage>> Take() { return std::move(m_sent); }

  std::vector<std::unique_ptr<CMessage>> m_sent;
  std::vector<std::string> m_logs;
};

}  // namespace viewtest
