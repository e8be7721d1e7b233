/*
 * Writes and reads the stored form of a merge row and its cells, and drops a row's value when a
 * competitor field goes. Writer and reader follow one field order, so a change to one needs the
 * same change in the other, and a new version word if older blobs are to stay readable. The record
 * readers collect everything in locals and touch the object only once the whole record has
 * decoded. They rely on a buffer's failure lasting: single reads go unchecked, and the next count
 * or closing test catches it.
 */
#include "datamanager/DMMergeRow.h"

#include <memory>
#include <vector>

#include "datamanager/DMFieldList.h"
#include "foundation/ZBBuffer.h"

namespace {

// Moving to the end leaves no bytes for a caller that reads on; the mark is what the IsFailed
// tests see.
void Fail(CZBBuffer& buffer) {
  buffer.Seek(buffer.GetLength());
  buffer.SetFailed();
}

// A signed count of the record, bounded by the bytes left at nMinSize each; -1 after a failure.
int32_t ReadCount(CZBBuffer& buffer, uint32_t nMinSize) {
  const int32_t n = buffer.GetInt();
  if (buffer.IsFailed()) return -1;
  // Checked before the caller allocates, so a damaged count cannot ask for more elements than the
  // data could hold. With 100 bytes left at 4 each, 25 passes and 26 fails. The sign is tested
  // first because the cast would turn -1 into a huge number.
  if (n < 0 || static_cast<uint32_t>(n) > buffer.GetRemaining() / nMinSize) {
    Fail(buffer);
    return -1;
  }
  return n;
}

// An empty text still takes its 4 length bytes, hence the minimum. After a failure the vector may
// be partly filled, so callers pass a local one.
bool ReadTexts(CZBBuffer& buffer, std::vector<std::string>& texts) {
  const int32_t n = ReadCount(buffer, 4);
  if (n < 0) return false;
  texts.resize(static_cast<size_t>(n));
  for (std::string& s : texts) buffer.ReadString(s);
  return !buffer.IsFailed();
}

void WriteTexts(CZBBuffer& buffer, const std::vector<std::string>& texts) {
  buffer.WriteInt(static_cast<int32_t>(texts.size()));
  for (const std::string& s : texts) buffer.WriteString(s);
}

}  // namespace

CDMMergeRow::CDMMergeRow(int32_t nRowId) { m_nRowId = nRowId; }

CDMMergeRow::~CDMMergeRow() = default;

void CDMMergeRow::RemoveFieldValue(int nIndex) {
  // A row may hold fewer values than the index asks for; it is then left as it is.
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_additional.size()) return;
  m_additional.erase(m_additional.begin() + nIndex);
}

void CDMMergeRow::WriteCellRecord(const CBaseMergeCell& cell, CZBBuffer& buffer) {
  // The cast is needed because Serialize is not const; false selects writing.
  const_cast<CBaseMergeCell&>(cell).Serialize(buffer, false);
}

bool CDMMergeRow::ReadCellRecord(CBaseMergeCell& cell, CZBBuffer& buffer, uint32_t nVersion) {
  if (buffer.IsFailed()) return false;
  const int32_t nId = buffer.GetInt();
  const int32_t nCompetitorId = buffer.GetInt();
  const uint16_t nPosition = buffer.GetUShort();
  const int64_t nTime1 = buffer.GetInt64();
  const uint16_t nCount1 = buffer.GetUShort();
  const double dValue1 = buffer.GetDouble();
  const int64_t nTime2 = buffer.GetInt64();
  const uint16_t nCount2 = buffer.GetUShort();
  const double dValue2 = buffer.GetDouble();
  const uint16_t nLaps = buffer.GetUShort();
  const int64_t nLapsTime = buffer.GetInt64();
  const double dPoints = buffer.GetDouble();
  const double dValue3 = buffer.GetDouble();
  const std::string strStatus = buffer.GetString();
  // A blob of version 0x04020000 has no such bytes; reading them anyway would swallow the first 8
  // bytes of whatever follows the cell.
  const int64_t nRawTime = nVersion >= kRawTimeFrom ? buffer.GetInt64() : nLapsTime;
  if (buffer.IsFailed()) return false;
  cell.SetId(nId);
  cell.SetCompetitorId(nCompetitorId);
  cell.SetPosition(nPosition);
  cell.SetTime1(nTime1);
  cell.SetCount1(nCount1);
  cell.SetValue1(dValue1);
  cell.SetTime2(nTime2);
  cell.SetCount2(nCount2);
  cell.SetValue2(dValue2);
  cell.SetLaps(nLaps);
  cell.SetLapsTime(nLapsTime);
  cell.SetPoints(dPoints);
  cell.SetValue3(dValue3);
  cell.SetStatusText(strStatus);
  cell.SetRawTime(nRawTime);
  return true;
}

void CDMMergeRow::WriteRecord(CZBBuffer& buffer) const {
  buffer.WriteInt(m_nRowId);
  buffer.WriteUShort(m_nPosition);
  buffer.WriteByte(m_nFilterMark);
  buffer.WriteInt64(m_nGapToFirst);
  buffer.WriteInt64(m_nGapToPrevious);
  WriteCellRecord(*m_pTotalCell, buffer);
  buffer.WriteInt(m_cells.GetCount());
  for (const CBaseMergeCell* p : m_cells) WriteCellRecord(*p, buffer);
  // ReadRecord takes these back by position, as texts[0] to texts[4], so the order must not
  // change.
  for (const std::string* s : {&m_strRegistration, &m_strDriverRegistration, &m_strNumber, &m_strFirstName,
                               &m_strLastName})
    buffer.WriteString(*s);
  buffer.WriteDouble(m_dPoints);
  buffer.WriteString(m_strComment);
  buffer.WriteByte(m_nStatus);
  buffer.WriteInt(m_nCategory);
  buffer.WriteInt(static_cast<int32_t>(m_transponders.size()));
  for (uint32_t nWord : m_transponders) buffer.WriteUInt(nWord);
  WriteTexts(buffer, m_drivers);
  WriteTexts(buffer, m_additional);
}

bool CDMMergeRow::ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields) {
  if (buffer.IsFailed()) return false;
  // The smallest cell in the blob's layout, used to bound the cell count. An older cell with an
  // empty status text takes 76 bytes, so with 160 bytes left at most 2 cells are accepted.
  const uint32_t nCellSize = nVersion >= kRawTimeFrom ? CBaseMergeCell::kMinBinarySize : kMinOlderCellSize;
  const int32_t nRowId = buffer.GetInt();
  const uint16_t nPosition = buffer.GetUShort();
  const uint8_t nFilterMark = buffer.GetByte();
  const int64_t nGapToFirst = buffer.GetInt64();
  const int64_t nGapToPrevious = buffer.GetInt64();
  CBaseMergeCell total;
  if (!ReadCellRecord(total, buffer, nVersion)) return false;
  const int32_t nCells = ReadCount(buffer, nCellSize);
  if (nCells < 0) return false;
  // Held by unique_ptr so that the cells already read are freed when a later one fails.
  std::vector<std::unique_ptr<CBaseMergeCell>> cells(static_cast<size_t>(nCells));
  for (auto& p : cells) {
    p = std::make_unique<CBaseMergeCell>();
    if (!ReadCellRecord(*p, buffer, nVersion)) return false;
  }
  std::string texts[5];
  for (std::string& s : texts) buffer.ReadString(s);
  const double dPoints = buffer.GetDouble();
  const std::string strComment = buffer.GetString();
  const uint8_t nStatus = buffer.GetByte();
  const int32_t nCategory = buffer.GetInt();
  const int32_t nTransponders = ReadCount(buffer, 4);
  if (nTransponders < 0) return false;
  std::vector<uint32_t> transponders(static_cast<size_t>(nTransponders));
  for (uint32_t& n : transponders) n = buffer.GetUInt();
  std::vector<std::string> drivers, additional;
  if (!ReadTexts(buffer, drivers) || !ReadTexts(buffer, additional)) return false;

  // The whole record has decoded; the returns above leave the row as it was, and nothing below can
  // end in a failed read.
  m_nRowId = nRowId;
  m_nPosition = nPosition;
  m_nFilterMark = nFilterMark;
  m_nGapToFirst = nGapToFirst;
  m_nGapToPrevious = nGapToPrevious;
  *m_pTotalCell = total;
  // Set explicitly, so the raw time arrives whatever the cell's assignment copies.
  m_pTotalCell->SetRawTime(total.GetRawTime());
  m_cells.DeleteAll();
  // The list takes over each cell, and the next DeleteAll frees it.
  for (auto& p : cells) m_cells.Add(p.release());
  m_strRegistration = texts[0];
  m_strDriverRegistration = texts[1];
  m_strNumber = texts[2];
  m_strFirstName = texts[3];
  m_strLastName = texts[4];
  m_dPoints = dPoints;
  m_strComment = strComment;
  m_nStatus = nStatus;
  m_nCategory = nCategory;
  m_transponders.swap(transponders);
  m_drivers.swap(drivers);
  // Values already held stay in front: a row holding 2 that reads 3 has 5 before FitValues adjusts
  // them to the field list.
  m_additional.insert(m_additional.end(), additional.begin(), additional.end());
  if (pFields) pFields->FitValues(m_additional);
  // Comes after the name texts are in place, since the record itself stores no derived name.
  DeriveName();
  return true;
}
