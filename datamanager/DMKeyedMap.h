#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMList.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/ObjectMap.h"
#include "foundation/ZBBuffer.h"
#include "model/BinaryFields.h"

// The owned objects of a list whose entries are an id and a few texts (championships,
// transponder translations), by id. An insertion under an id already held frees the object it
// replaces, so a file that lists an id twice keeps the later record and leaks nothing.
template <class T>
class CDMKeyedMap {
 public:
  CDMKeyedMap() = default;
  CDMKeyedMap(const CDMKeyedMap&) = delete;
  CDMKeyedMap& operator=(const CDMKeyedMap&) = delete;
  ~CDMKeyedMap() { m_items.DeleteAll(); }

  T* Insert(std::unique_ptr<T> pItem) {
    const uint32_t nKey = static_cast<uint32_t>(pItem->GetId());
    delete m_items.Lookup(nKey);
    T* p = pItem.release();
    m_items.SetAt(nKey, p);
    return p;
  }
  T* Find(int32_t nId) const { return m_items.Lookup(static_cast<uint32_t>(nId)); }
  void Remove(int32_t nId) {
    const uint32_t nKey = static_cast<uint32_t>(nId);
    delete m_items.Lookup(nKey);
    m_items.Remove(nKey);
  }
  void Clear() { m_items.DeleteAll(); }
  int GetCount() const { return m_items.GetCount(); }
  const CObjectMap<uint32_t, T>& Items() const { return m_items; }

  // i32 count, then each object's binary form (id first), in id order.
  void WriteAll(CZBBuffer& buffer) const {
    buffer.WriteInt(m_items.GetCount());
    for (const auto& entry : m_items) entry.second->Serialize(buffer, false);
  }

 private:
  CObjectMap<uint32_t, T> m_items;
};

// What a keyed list calls its items, and the first of its three request ids (added; modified
// and removed follow it).
struct SDMKeyedListText {
  const char* pszItem;     // in the texts of dropped requests: "no such championship"
  const char* pszCounted;  // in the load and save counts: "3 championships loaded"
  uint16_t nAddedId;
  const char* pszNone;     // the listing of an empty list: "There are no Championships."
};

// The body that the championship and transponder translation lists share: the three requests,
// each answered as the reply to the sender with a copy to every other client (all with the
// request's inner id) and each marking the list changed whatever its outcome; the snapshot
// part; the file's records (i32 count, then per record the i32 id and what the list reads and
// writes after it) and their counts in the log. A request that does not decode, or a change or
// removal for an id not held, is dropped with a "datarequest" item and answered with nothing.
//
// The list itself decides what an addition stores under which id, what a removal logs, how a
// record continues after its id and how its file loads.
template <class T>
class CDMKeyedList : public CDMList {
 public:
  CDMKeyedList(CDataManager& owner, const SDataFileSpec& spec, const SDMKeyedListText& text)
      : m_owner(owner), m_file(owner.GetDataFiles(), spec), m_text(text) {}

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override {
    if (message.m_nId < m_text.nAddedId || message.m_nId > m_text.nAddedId + 2) return nullptr;
    // Applied or not: the next save writes the file.
    m_bChanged = true;
    if (message.m_nId == m_text.nAddedId) return Add(message);
    if (message.m_nId == m_text.nAddedId + 1) return Modify(message);
    return Delete(message);
  }
  void WriteSnapshot(CZBBuffer& buffer) const override { m_items.WriteAll(buffer); }
  void Clear() override { m_items.Clear(); }
  void Save(bool bOnlyWhenChanged) override {
    uint32_t nWritten = 0;
    const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
      image.WriteInt(m_items.GetCount());
      for (const auto& entry : m_items.Items()) {
        image.WriteInt(entry.second->GetId());
        WriteRecord(image, *entry.second);
        ++nWritten;
      }
    });
    if (eSave == EDataFileSave::kSaved) m_owner.Log("datamanager", CountText(nWritten, "saved"), kInformation, 0);
  }

  // Stores the item under its id, freeing one held there.
  virtual T* Insert(std::unique_ptr<T> pItem) { return m_items.Insert(std::move(pItem)); }
  T* Find(int32_t nId) const { return m_items.Find(nId); }
  void Remove(int32_t nId) { m_items.Remove(nId); }
  int GetCount() const { return m_items.GetCount(); }
  bool IsChanged() const { return m_bChanged; }
  // The plain-text listing for a console (ListingText): one line per item in id order with
  // the id and the item's name (ListingName).
  std::string GetListing() const {
    std::vector<std::string> lines;
    for (const auto& entry : m_items.Items()) lines.push_back(ListingLine(entry.first, ListingName(*entry.second)));
    return ListingText(lines, m_text.pszNone);
  }

 protected:
  static constexpr uint8_t kInformation = 100;

  // The added request, positioned at its i32 id.
  virtual std::unique_ptr<CMessage> Add(CMessage& message) = 0;
  // Before a removal; the item is still held.
  virtual void OnRemoving(const T& /*item*/) {}
  // What a file record holds after its id; false when it does not decode.
  virtual bool ReadRecord(CZBBuffer& image, T& item) = 0;
  virtual void WriteRecord(CDatablock& image, const T& item) const = 0;
  // What the listing shows of an item after its id.
  virtual std::string ListingName(const T& item) const = 0;

  // The item of an addition, after the id; null, with the request dropped, when it does not decode.
  std::unique_ptr<T> ReadNew(CMessage& message) {
    auto pNew = std::make_unique<T>();
    if (message.IsFailed() || !ReadBinaryWhole(*pNew, message)) {
      m_owner.DropRequest(message, std::string("the ") + m_text.pszItem + " is cut short");
      return nullptr;
    }
    return pNew;
  }
  // The item (id first) to the sender and a copy to every other client.
  std::unique_ptr<CMessage> Announce(const CMessage& request, T& item) {
    std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(request);
    item.Serialize(*pAnswer, false);
    return m_owner.AnnounceChange(request, std::move(pAnswer));
  }
  // The file's content: i32 count, then the records; a record read twice under one id keeps
  // the later one.
  std::string ReadContent(CZBBuffer& image) {
    const int32_t nCount = image.GetInt();
    if (image.IsFailed() || nCount < 0) return "File is cut short";
    uint32_t nRead = 0;
    for (; nRead < static_cast<uint32_t>(nCount); ++nRead) {
      auto p = std::make_unique<T>();
      p->SetId(image.GetInt());
      if (image.IsFailed() || !ReadRecord(image, *p)) break;
      Insert(std::move(p));
    }
    m_owner.Log("datamanager", CountText(nRead, "loaded"), kInformation, 0);
    return nRead == static_cast<uint32_t>(nCount) ? std::string() : std::string("File is cut short");
  }

  CDataManager& m_owner;
  CDataFile m_file;
  bool m_bChanged = false;
  CDMKeyedMap<T> m_items;

 private:
  std::unique_ptr<CMessage> Modify(CMessage& message) {
    const int32_t nId = message.GetInt();
    T* p = Find(nId);
    if (message.IsFailed() || !p) {
      m_owner.DropRequest(message, std::string("no such ") + m_text.pszItem);
      return nullptr;
    }
    if (!ReadBinaryWhole(*p, message)) {
      m_owner.DropRequest(message, std::string("the ") + m_text.pszItem + " is cut short");
      return nullptr;
    }
    return Announce(message, *p);
  }
  std::unique_ptr<CMessage> Delete(CMessage& message) {
    const int32_t nId = message.GetInt();
    const T* p = Find(nId);
    if (message.IsFailed() || !p) {
      m_owner.DropRequest(message, std::string("no such ") + m_text.pszItem);
      return nullptr;
    }
    OnRemoving(*p);
    Remove(nId);
    std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
    pAnswer->WriteInt(nId);
    return m_owner.AnnounceChange(message, std::move(pAnswer));
  }
  std::string CountText(uint32_t n, const char* pszDone) const {
    return std::to_string(n) + " " + m_text.pszCounted + " " + pszDone;
  }

  const SDMKeyedListText m_text;
};
