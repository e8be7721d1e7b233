#pragma once
#include <cstdint>
#include <string>

#include "model/BaseCompetitor.h"

class CDMFieldList;

// A competitor as the Data Manager's competitor containers hold it for an event or a run: the
// shared competitor with its stored record in the containers blob, the upkeep of its
// additional values (one per shared competitor field) and of its transponder list, and the
// copy a run takes of an event's competitor.
//
// Transponders: the list holds whole words (low 29 bits the number, top 3 bits the driver),
// and the stored record keeps them whole, as the binary form does. CopyFrom takes numbers only;
// RemoveTransponder matches a word by its number, whatever driver carries it.
class CDMCompetitor : public CBaseCompetitor {
 public:
  // The category that a stored record without one (-1) is put in: the database's default.
  static constexpr int32_t kDefaultCategory = 0x10000000;
  // Bytes of a stored record with empty texts and lists.
  static constexpr uint32_t kMinRecordSize = 112;

  // Hidden (flag 0x01), texts empty, counts and corrections 0.
  explicit CDMCompetitor(int32_t nId = -1);
  CDMCompetitor(const CDMCompetitor&) = delete;
  ~CDMCompetitor() override;
  // Copies the competitor's data: id, texts, the transponder words (whole), drivers, additional
  // values, flags, start position, status, points, category, corrections and bonus lists.
  CDMCompetitor& operator=(const CDMCompetitor& other);

  // Pads or cuts the additional values to the number of fields of the list.
  void FitFields(const CDMFieldList& fields);
  void AddAdditional(const std::string& strText) { m_additional.push_back(strText); }
  // Removes the value at that position (later ones move up); nothing outside the list.
  void RemoveAdditional(int nIndex);
  void AddTransponder(uint32_t nNumber) { m_transponders.push_back(nNumber); }
  // Removes the first word whose number is the number's; nothing when none is.
  void RemoveTransponder(uint32_t nNumber);
  // Whether a word of the list carries the number (its low 29 bits).
  bool CarriesNumber(uint32_t nNumber) const;

  // Registration texts, number, first and last name and the name; the additional values; with
  // bTransponders also the transponders as numbers (driver bits dropped; the no-transponder
  // word stays what it is) and the driver names. Everything else stays as it was.
  void CopyFrom(const CBaseCompetitor& source, bool bTransponders);

  // The stored record (layout in DMCompetitor.cpp), id first.
  void WriteRecord(CZBBuffer& buffer) const;
  // Reads a stored record, the same layout for every blob version word. Only a whole record is
  // applied (false, the stream failed and the competitor untouched, otherwise). Words whose
  // number is 0 are dropped, the additional values fitted to the list when one is given, and a
  // category of -1 becomes kDefaultCategory.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields);

  // The members of the stored record in order, id included.
  template <class IO>
  void TransferRecord(IO& io) {
    io.Int(m_nId);
    io.Text(m_strRegistration);
    io.Text(m_strComment);
    io.List(m_transponders);
    io.TextList(m_drivers);
    io.TextList(m_additional);
    io.Byte(m_nFlags);
    io.Text(m_strNumber);
    io.UShort(m_nStartPosition);
    io.Text(m_strGridComment);
    io.Byte(m_nStatus);
    io.Text(m_strDriverRegistration);
    io.Text(m_strFirstName);
    io.Text(m_strLastName);
    io.Double(m_dPoints);
    io.Int(m_nCategory);
    io.Int64(m_nCorrectionTotalTime);
    io.Short(m_nCorrectionLaps);
    io.Int64(m_nCorrectionBestLapTime);
    io.Double(m_dCorrectionPoints);
    io.Short(m_nCorrectionPosition);
    io.Int64(m_nMinimumLapTime);
    io.Int64(m_nCorrectionManualBonusPenalty);
    io.List(m_bonusTimes);
    io.List(m_bonusPoints);
  }
};
