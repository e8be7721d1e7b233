#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMField.h"
#include "model/AdditionalTexts.h"

class CBaseModule;
class CMessage;
class CZBBuffer;

// The user field definitions of one kind: 0 tracks, 1 events, 2 runs, 3 the competitor fields
// that the competitors (and merge rows) of every event, run and merge share. A definition's
// position in the list is the index of its value in every object's additional values, whose
// length follows the list (FitValues).
//
// Messages: Add, Remove and Modify apply the field requests 16, 17 and 18 (read after their
// kind word) and announce each applied change to every client with a new message of the same
// id (inner id 0) through the owner's SendToClients: u32 kind, then the definition's binary
// form (16), the i32 index (17) or both (18). A request that does not decode whole, names an
// index the list does not have, or would grow the list beyond GetMaxCount changes nothing and
// sends nothing.
//
// The owner (the Data Manager) receives the log items and the announcements; it must outlive
// the list. Everything runs on the owner's thread.
class CDMFieldList {
 public:
  enum : uint32_t { kTrackFields = 0, kEventFields = 1, kRunFields = 2, kCompetitorFields = 3, kKindCount = 4 };
  // The most definitions a list holds: no object may carry more values than the model takes.
  static constexpr int kMaxFields = kMaxAdditionalTexts;

  CDMFieldList(uint32_t nKind, CBaseModule* pOwner);
  CDMFieldList(const CDMFieldList&) = delete;
  CDMFieldList& operator=(const CDMFieldList&) = delete;
  virtual ~CDMFieldList();

  uint32_t GetKind() const { return m_nKind; }
  int GetCount() const { return static_cast<int>(m_fields.size()); }
  int GetMaxCount() const { return m_nMaxCount; }
  // The most that Add and AddField take (the shared competitor list: the eight a load keeps).
  void SetMaxCount(int nMax) { m_nMaxCount = nMax; }
  bool IsFull() const { return GetCount() >= m_nMaxCount; }
  // Null outside the list.
  const CDMField* GetAt(int nIndex) const;

  // u32 count, then each definition's binary form (snapshot and field lists of the protocol).
  void Write(CZBBuffer& buffer) const;
  // The form Write gives, read in place of the definitions held; nothing is sent. Only a whole
  // list is taken: one that runs short, or counts more than GetMaxCount or its bytes can hold,
  // leaves the definitions as they were (false, the stream failed).
  bool Read(CZBBuffer& buffer);

  // 16: appends the definition read; false when it does not decode whole or the list is full.
  bool Add(CMessage& request);
  // 17: u32 index; the index removed, or -1 when the request is cut or the index not held.
  int Remove(CMessage& request);
  // 18: u32 index and a definition that replaces the one there; false when not applied.
  bool Modify(CMessage& request);

  // The owner's own additions (default headers); nothing is sent. Null when the list is full.
  CDMField* AddField(const std::string& strCaption, const std::string& strKey, uint32_t nWidth, uint8_t nFirst,
                     uint8_t nSecond, uint32_t nColumnOption);
  // Deletes the definition at the index, if there is one; nothing is sent.
  void RemoveAt(int nIndex);
  // The caption of the definition at the index, and the choice text at a position of its
  // choices; nothing is sent. False, nothing changed, for an index or position not held.
  bool SetCaption(int nIndex, const std::string& strCaption);
  bool SetChoice(int nIndex, int nPosition, const std::string& strText);
  void Clear() { m_fields.clear(); }
  // Exchanges the definitions with another list (kind, owner and maximum stay).
  void Swap(CDMFieldList& other) { m_fields.swap(other.m_fields); }

  // u32 count, then each definition's stored record; logs "%u fields saved". nSkip: the list as
  // it will be once the definition at that index is gone.
  void Save(CZBBuffer& buffer, int nSkip = -1) const;
  // u32 count, then the stored records of a file of that version, appended; logs
  // "%u fields loaded". Only a whole list is appended (false, the stream failed, otherwise);
  // a count above kMaxFields fails it too. GetMaxCount does not bound a load: the owner cuts
  // what it keeps.
  bool Load(CZBBuffer& buffer, uint32_t nFileVersion);

  // Brings an object's values to the number of definitions: surplus values at the end are
  // erased, missing ones appended empty.
  void FitValues(std::vector<std::string>& values) const;

 private:
  // u32 count, then that many definitions, each read by the function, into the vector; false
  // (the stream failed, at its end) unless every one decodes and the count is at most nMost
  // and fits the bytes left at nSmallest bytes each.
  static bool DecodeAll(CZBBuffer& buffer, uint32_t nMost, uint32_t nSmallest,
                        const std::function<bool(CDMField&)>& read, std::vector<std::unique_ptr<CDMField>>& fields);
  void Announce(CMessage& message) const;
  void Log(const std::string& strText) const;

  uint32_t m_nKind;
  CBaseModule* m_pOwner;
  int m_nMaxCount = kMaxFields;
  std::vector<std::unique_ptr<CDMField>> m_fields;
};
