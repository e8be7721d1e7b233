#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "foundation/ZBObject.h"
#include "model/BaseMergeRow.h"
#include "model/ContainerCallbacks.h"
#include "model/OverridableSubjects.h"
#include "model/Subjects.h"

class CBaseAnnouncementContainer;
class CBaseEvent;
class CBaseTrack;

// A combined classification over several runs and merges of an event: its identity, type,
// owning event, name, settings (the key "XML" holds the definition of the classification)
// and the ordered list of its sources. The classification fills one row per competitor.
// The id has bit 29 set; flag bit 0 marks a deleted merge.
//
// The merge owns the rows of its row map and deletes those still there when it goes; the
// three row lists only link rows. The track, event and announcement-container links belong
// to the module-side mirror, which sets and frees what they point to; they are never
// serialised or copied.
class CBaseMerge : public CZBObject,
                   public CAnnouncementContainerCallback,
                   public CMergeRowsSubject,
                   public CAnnouncementsSubject,
                   public CCategoryContainerCallback,
                   public CCategoriesSubject {
 public:
  using IdType = int32_t;
  // Bytes of the binary form with empty texts, sources and parameters, id included.
  static constexpr uint32_t kMinBinarySize = 26;
  static constexpr uint8_t kFlagDeleted = 0x01;
  enum : uint8_t { kTypeTime = 1, kTypeLapsThenTime = 2, kTypePoints = 3 };
  static constexpr int kRowListCount = 3;

  CBaseMerge();
  CBaseMerge(const CBaseMerge&) = delete;
  ~CBaseMerge() override;
  // Copies id, flags, event id, name, type, the parameters (with an empty name) and the
  // sources; rows, row lists and links stay as they were.
  CBaseMerge& operator=(const CBaseMerge& other);

  // A merge has no named form.
  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // Reading decodes the whole record before it changes anything and replaces the sources.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nFlags);
    io.Int(m_nEventId);
    io.Text(m_strName);
    io.Byte(m_nType);
    io.List(m_sources);
    io.Params(m_parameters);
  }

  // The source walk: the first id, then the following ones; -1 at the end of the list.
  int32_t GetFirstSourceId();
  int32_t GetNextSourceId();
  const std::vector<int32_t>& GetSources() const { return m_sources; }
  void SetSources(const std::vector<int32_t>& sources) {
    m_sources = sources;
    m_nSourceCursor = 0;
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t n) { m_nFlags = n; }
  int32_t GetEventId() const { return m_nEventId; }
  void SetEventId(int32_t nId) { m_nEventId = nId; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  uint8_t GetType() const { return m_nType; }
  void SetType(uint8_t n) { m_nType = n; }
  CParameters& GetParameters() { return m_parameters; }
  const CParameters& GetParameters() const { return m_parameters; }

  CObjectMap<uint32_t, CBaseMergeRow>& GetRows() { return m_rows; }
  CObjectVector<CBaseMergeRow>& GetRowList(int nList) { return m_rowLists[nList]; }
  CBaseTrack* GetTrack() const { return m_pTrack; }
  CBaseEvent* GetEvent() const { return m_pEvent; }
  CBaseAnnouncementContainer* GetAnnouncementContainer() const { return m_pAnnouncements; }

 protected:
  int32_t m_nId = -1;
  uint8_t m_nFlags = 0;
  int32_t m_nEventId = -1;
  std::string m_strName;
  uint8_t m_nType = 0;
  CParameters m_parameters;
  CBaseTrack* m_pTrack = nullptr;
  CBaseEvent* m_pEvent = nullptr;
  CBaseAnnouncementContainer* m_pAnnouncements = nullptr;
  CObjectMap<uint32_t, CBaseMergeRow> m_rows;
  CObjectVector<CBaseMergeRow> m_rowLists[kRowListCount];
  std::vector<int32_t> m_sources;
  size_t m_nSourceCursor = 0;
};
