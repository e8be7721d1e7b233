/*
 * Turns a run's range into its run-file record and back, and cuts it to the records that a passing
 * file really has.
 */
#include "datamanager/DMRange.h"

#include "foundation/ZBBuffer.h"

CDMRange::CDMRange(int32_t nFirst, int32_t nLast) { SetBounds(nFirst, nLast); }

CDMRange::~CDMRange() = default;

void CDMRange::WriteRecord(const CBaseRange& range, CZBBuffer& buffer) {
  buffer.WriteInt(range.GetFrom()).WriteInt(range.GetTo()).WriteInt(range.GetValue()).WriteUInt(0).WriteUInt(0);
}

void CDMRange::ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion) {
  m_nFrom = buffer.GetInt();
  m_nTo = buffer.GetInt();
  m_nValue = buffer.GetInt();
  if (nFileVersion >= kLongRecordFrom) {
    buffer.GetUInt();
    buffer.GetUInt();
  }
}

bool CDMRange::GetRecords(const CBaseRange& range, uint32_t nRecords, uint32_t& nFirst, uint32_t& nLast) {
  if (range.GetFrom() < 0 || nRecords == 0) return false;
  nFirst = static_cast<uint32_t>(range.GetFrom());
  // An open last of -1 becomes 0xFFFFFFFF here, so the next line cuts it to the file's last
  // record: 5.. in a file of 8 records gives 5..7.
  nLast = static_cast<uint32_t>(range.GetTo());
  if (nLast > nRecords - 1) nLast = nRecords - 1;
  return nFirst <= nLast && range.Contains(nFirst) && range.Contains(nLast);
}
