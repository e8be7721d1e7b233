#pragma once
#include <cstdint>

#include "model/BaseAnnouncement.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BasePassing.h"
#include "model/BaseRange.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/ModifyVector.h"

// Change records: each is its entity with the entity's defaults, forms and type name, filled
// from a source with the entity's assignment (`record = source`). A record adds no data, but
// for the range's position. Destroying a record through any of its entity's bases destroys
// the whole record.

class CModifyTrack : public CBaseTrack {
 public:
  using CBaseTrack::operator=;
};

class CModifyTimeline : public CBaseTimeline {
 public:
  using CBaseTimeline::operator=;
};

class CModifySection : public CBaseSection {
 public:
  using CBaseSection::operator=;
};

class CModifyEvent : public CBaseEvent {
 public:
  using CBaseEvent::operator=;
};

class CModifyRun : public CBaseRun {
 public:
  using CBaseRun::operator=;
};

// A passing record also carries the three members that only the binary form holds (time
// correction, prime category id, prime id), which the passing's own assignment leaves out:
// the change message sends the whole binary form, so a record with their defaults would wipe
// a prime or a correction at the data's owner.
class CModifyPassing : public CBasePassing {
 public:
  CModifyPassing() = default;
  CModifyPassing& operator=(const CBasePassing& other);
  CModifyPassing& operator=(const CModifyPassing& other) { return *this = static_cast<const CBasePassing&>(other); }
};

// The list kind and index that CBaseField carries identify the definition; the field's
// assignment leaves them to whoever makes the record.
class CModifyField : public CBaseField {
 public:
  using CBaseField::operator=;
};

class CModifyAnnouncement : public CBaseAnnouncement {
 public:
  using CBaseAnnouncement::operator=;
};

// A range record knows the position of the changed range in its run's list; the assignment
// leaves the position as it was.
class CModifyRange : public CBaseRange {
 public:
  using CBaseRange::operator=;
  uint32_t GetPosition() const { return m_nPosition; }
  void SetPosition(uint32_t n) { m_nPosition = n; }

 private:
  uint32_t m_nPosition = 0;
};

using CModifyTrackVector = CModifyVector<CBaseTrack, CModifyTrack>;
using CModifyTimelineVector = CModifyVector<CBaseTimeline, CModifyTimeline>;
using CModifySectionVector = CModifyVector<CBaseSection, CModifySection>;
using CModifyEventVector = CModifyVector<CBaseEvent, CModifyEvent>;
using CModifyRunVector = CModifyVector<CBaseRun, CModifyRun>;
using CModifyPassingVector = CModifyVector<CBasePassing, CModifyPassing>;
using CModifyFieldVector = CModifyVector<CBaseField, CModifyField>;
using CModifyAnnouncementVector = CModifyVector<CBaseAnnouncement, CModifyAnnouncement>;
using CModifyRangeVector = CModifyVector<CBaseRange, CModifyRange>;
