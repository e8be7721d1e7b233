/*
 * Keeps an ordered list of field definitions, changes it on request and converts it to and from
 * message and file form. Both whole-list readers, Read and Load, go through DecodeAll into a
 * vector of their own and touch the list only after it succeeds; Read then replaces the
 * definitions, Load appends. Add, Remove and Modify change the list first and then send the result
 * through Announce, while the direct changes (AddField, RemoveAt, SetCaption, SetChoice) stay
 * silent. Announcements and log items go through the owner, and without one both are dropped.
 */
#include "datamanager/DMFieldList.h"

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

// The smallest stored record of any file version: no key, no width, no last byte.
constexpr uint32_t kMinOldRecordSize = 18;

}  // namespace

CDMFieldList::CDMFieldList(uint32_t nKind, CBaseModule* pOwner) : m_nKind(nKind), m_pOwner(pOwner) {}

CDMFieldList::~CDMFieldList() = default;

const CDMField* CDMFieldList::GetAt(int nIndex) const {
  if (nIndex < 0 || nIndex >= GetCount()) return nullptr;
  return m_fields[static_cast<size_t>(nIndex)].get();
}

void CDMFieldList::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_fields.size()));
  for (const auto& p : m_fields) p->Serialize(buffer, false);
}

bool CDMFieldList::Read(CZBBuffer& buffer) {
  std::vector<std::unique_ptr<CDMField>> read;
  if (!DecodeAll(buffer, static_cast<uint32_t>(m_nMaxCount), CBaseField::kMinBinarySize,
                 [&buffer](CDMField& field) { return ReadBinaryWhole(field, buffer); }, read))
    return false;
  m_fields.swap(read);
  return true;
}

// The limits are tested before anything is reserved: with 100 bytes left and 18 bytes for the
// smallest record, a count of 6 fails because only 5 fit. When a later definition fails, those
// already decoded remain in the vector, so callers must pass a scratch one and discard it on
// false.
bool CDMFieldList::DecodeAll(CZBBuffer& buffer, uint32_t nMost, uint32_t nSmallest,
                             const std::function<bool(CDMField&)>& read, std::vector<std::unique_ptr<CDMField>>& fields) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  if (nCount > nMost || nCount > buffer.GetRemaining() / nSmallest) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  fields.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<CDMField>();
    if (!read(*p)) return false;
    fields.push_back(std::move(p));
  }
  return true;
}

bool CDMFieldList::Add(CMessage& request) {
  if (IsFull()) return false;
  auto pField = std::make_unique<CDMField>();
  if (!ReadBinaryWhole(*pField, request)) return false;
  m_fields.push_back(std::move(pField));

  CMessage announcement(MSG_FIELD_ADDED, CModuleAddress());
  announcement.WriteUInt(m_nKind);
  // pField was moved from above, so the definition is reached through the list.
  m_fields.back()->Serialize(announcement, false);
  Announce(announcement);
  return true;
}

int CDMFieldList::Remove(CMessage& request) {
  const uint32_t nIndex = request.GetUInt();
  if (request.IsFailed() || nIndex >= m_fields.size()) return -1;
  // Later definitions move down by one: removing index 1 of four turns 2 and 3 into 1 and 2. The
  // returned index tells the caller which value position is gone.
  m_fields.erase(m_fields.begin() + nIndex);

  CMessage announcement(MSG_FIELD_REMOVED, CModuleAddress());
  announcement.WriteUInt(m_nKind);
  announcement.WriteInt(static_cast<int32_t>(nIndex));
  Announce(announcement);
  return static_cast<int>(nIndex);
}

bool CDMFieldList::Modify(CMessage& request) {
  const uint32_t nIndex = request.GetUInt();
  if (request.IsFailed() || nIndex >= m_fields.size()) return false;
  CDMField& field = *m_fields[nIndex];
  if (!ReadBinaryWhole(field, request)) return false;

  CMessage announcement(MSG_FIELD_MODIFIED, CModuleAddress());
  announcement.WriteUInt(m_nKind);
  announcement.WriteInt(static_cast<int32_t>(nIndex));
  field.Serialize(announcement, false);
  Announce(announcement);
  return true;
}

CDMField* CDMFieldList::AddField(const std::string& strCaption, const std::string& strKey, uint32_t nWidth,
                                 uint8_t nFirst, uint8_t nSecond, uint32_t nColumnOption) {
  if (IsFull()) return nullptr;
  m_fields.push_back(std::make_unique<CDMField>(strCaption, strKey, nWidth, nFirst, nSecond, nColumnOption));
  // The list holds pointers, so the returned one stays valid while other definitions are added or
  // removed.
  return m_fields.back().get();
}

void CDMFieldList::RemoveAt(int nIndex) {
  if (nIndex < 0 || nIndex >= GetCount()) return;
  m_fields.erase(m_fields.begin() + nIndex);
}

bool CDMFieldList::SetCaption(int nIndex, const std::string& strCaption) {
  if (nIndex < 0 || nIndex >= GetCount()) return false;
  m_fields[static_cast<size_t>(nIndex)]->SetCaption(strCaption);
  return true;
}

bool CDMFieldList::SetChoice(int nIndex, int nPosition, const std::string& strText) {
  return nIndex >= 0 && nIndex < GetCount() && m_fields[static_cast<size_t>(nIndex)]->SetChoice(nPosition, strText);
}

void CDMFieldList::Save(CZBBuffer& buffer, int nSkip) const {
  const bool bSkips = nSkip >= 0 && nSkip < GetCount();
  // The count must match the records written: with five definitions, nSkip 2 writes a count of 4
  // and four records, while -1 or an index past the end skips none.
  const size_t nCount = m_fields.size() - (bSkips ? 1 : 0);
  buffer.WriteUInt(static_cast<uint32_t>(nCount));
  for (size_t i = 0; i < m_fields.size(); ++i)
    if (!bSkips || i != static_cast<size_t>(nSkip)) m_fields[i]->WriteRecord(buffer);
  Log(std::to_string(nCount) + " fields saved");
}

bool CDMFieldList::Load(CZBBuffer& buffer, uint32_t nFileVersion) {
  std::vector<std::unique_ptr<CDMField>> read;
  // The bound uses the smallest record of the oldest layout, since the current minimum of 27 bytes
  // could refuse valid old files.
  if (!DecodeAll(buffer, static_cast<uint32_t>(kMaxFields), kMinOldRecordSize,
                 [&](CDMField& field) { return field.ReadRecord(buffer, nFileVersion); }, read))
    return false;
  for (auto& p : read) m_fields.push_back(std::move(p));
  Log(std::to_string(read.size()) + " fields loaded");
  return true;
}

void CDMFieldList::FitValues(std::vector<std::string>& values) const { values.resize(m_fields.size()); }

void CDMFieldList::Announce(CMessage& message) const {
  if (m_pOwner) m_pOwner->SendToClients(message, 0);
}

void CDMFieldList::Log(const std::string& strText) const {
  if (m_pOwner) m_pOwner->Log("datamanager", strText, 100, 0);
}
