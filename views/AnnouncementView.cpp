/*
 * Turns the announcements of one run or merge into view rows and keeps those rows in step with
 * their owner. Owner notifications go through OnAnnouncementsChanged, which sorts each touched
 * announcement into an added, modified or removed row by whether it matches the mode and whether
 * it has a row already. The timer works on existing rows only, refilling those whose recent mark
 * flips. Both paths collect their changes in m_changes and send them at the end. Generate has to
 * find the owner first, since everything else reads its container.
 */
#include "views/AnnouncementView.h"

#include <ctime>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/EntityConventions.h"
#include "views/ViewData.h"
#include "views/ViewLocale.h"

namespace {

constexpr int64_t kRecentFor = 60 * kOneSecond;
constexpr uint8_t kRecentMark = 4;
// The longest date or time text; a longer one is left empty.
constexpr size_t kMaxDateText = 63;
constexpr size_t kMaxTypeText = 127;

// An overlong text is dropped whole, not shortened: with a limit of 63, a text of 63 bytes is kept
// and one of 64 becomes empty.
std::string BoundedText(std::string strText, size_t nMax) { return strText.size() > nMax ? std::string() : strText; }

}  // namespace

CAnnouncementView::CAnnouncementView(CBaseModule* pModule, CViewData* pData, uint8_t nMode)
    : CBaseView(pModule, pData), m_nMode(nMode) {}

void CAnnouncementView::Generate() {
  if (!m_pData || !m_Parameters.Get("UniqueID", m_nObjectId)) return;
  // The bit in the id alone decides where to look: an id with the run bit that finds no run is not
  // tried as a merge, and the view then stays without columns or rows.
  if (m_nObjectId & kRunIdBit)
    m_pRun = m_pData->FindRun(m_nObjectId);
  else if (m_nObjectId & kMergeIdBit)
    m_pMerge = m_pData->FindMerge(m_nObjectId);
  if (!m_pRun && !m_pMerge) return;
  // Read before the observer is attached below, because rows can be made during that call and each
  // takes its date format when it is constructed.
  m_nFixedDate = 0;
  m_Parameters.Get("UseDutchLocale", m_nFixedDate);
  if (CTimerSubject* pTimer = m_pData->GetTimerSubject()) CTimerObserver::Attach(pTimer);
  m_nLastSecond = 0;
  // Following the announcements makes the owner load them; loaded ones are told at once.
  CAnnouncementsObserver::Attach(m_pRun ? static_cast<CAnnouncementsSubject*>(m_pRun)
                                        : static_cast<CAnnouncementsSubject*>(m_pMerge));
  AddColumn(kCellDWord, "lgHeader_UniqueID", 40, 1, false, false);
  AddColumn(kCellTime, "lgHeader_Date", 130, 0, true, false);
  AddColumn(kCellTime, "lgHeader_Time", 130, 0, true, false);
  AddColumn(kCellText, "lgHeader_Type", 80, 0, false, false);
  AddColumn(kCellText, "lgHeader_Text", 600, 0, true, false);
  AddColumn(kCellDWord, "lgHeader_Priority", 60, 0, false, false);
  SetLabel(0, CLanguages::GetInstance().Translate("lgTitle_Announcements"));
  // Fills the view from what the owner holds now. Rows that attaching has already made are found
  // by key and refilled, so they are not doubled.
  OnAnnouncementsChanged(kChangeAll);
}

CBaseAnnouncementContainer* CAnnouncementView::Container() const {
  if (m_pRun) return m_pRun->GetAnnouncementContainer();
  if (m_pMerge) return m_pMerge->GetAnnouncementContainer();
  return nullptr;
}

// One shared bit is enough: kind 3 matches mode 1 as well as mode 2, while kind 0 matches no mode,
// not even 255.
bool CAnnouncementView::MatchesMode(const CBaseAnnouncement* pAnnouncement) const {
  return pAnnouncement && (m_nMode & pAnnouncement->GetKind()) != 0;
}

void CAnnouncementView::Apply(CBaseAnnouncement* pAnnouncement) {
  const bool bMatches = MatchesMode(pAnnouncement);
  auto* pRow = static_cast<CAnnouncementViewRow*>(FindRow(static_cast<uint32_t>(pAnnouncement->GetId())));
  if (bMatches && pRow) {
    // The owner may hold a new object under the same id, so the pointer is renewed before Fill
    // reads through it.
    pRow->m_pAnnouncement = pAnnouncement;
    pRow->Fill(m_pData);
    m_changes.Modified(pRow);
  } else if (bMatches) {
    pRow = new CAnnouncementViewRow(pAnnouncement, m_nFixedDate != 0);
    pRow->Fill(m_pData);
    AddRow(pRow);
    m_changes.Added(pRow);
  } else if (pRow) {
    // The announcement still exists but its kind no longer matches the mode. One that neither
    // matches nor has a row falls through without a change.
    m_changes.Removed(pRow);
  }
}

void CAnnouncementView::OnAnnouncementsChanged(int32_t nKind) {
  CBaseAnnouncementContainer* pContainer = Container();
  switch (nKind) {
    case kChangeRemoved:
      if (pContainer)
        for (CBaseAnnouncement* p : pContainer->GetRemoved())
          m_changes.Removed(FindRow(static_cast<uint32_t>(p->GetId())));
      break;
    case kChangeAdded:
    case kChangeModified:
      if (pContainer)
        for (CBaseAnnouncement* p : pContainer->GetTouched()) Apply(p);
      break;
    case kChangeAll:
      if (pContainer) {
        // The whole set: rows of announcements the owner no longer has go too.
        std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
        // Walks the copy because Removed takes rows out of m_Rows. The key is the id cast to
        // unsigned, so casting it back gives the id again, negative ones included.
        for (CBaseViewRow* pRow : rows)
          if (!pContainer->Find(static_cast<int32_t>(pRow->m_nKey))) m_changes.Removed(pRow);
        for (const auto& entry : pContainer->GetAnnouncements()) Apply(entry.second);
      }
      m_changes.Send(kChangeAll);
      return;
    default:
      return;
  }
  // All three kinds are sent whatever the notification was, since a touched announcement can end
  // as any of them: one reported as added that already has a row becomes a modified row.
  m_changes.SendInOrder({kChangeRemoved, kChangeModified, kChangeAdded});
}

void CAnnouncementView::OnTimer() {
  const int64_t nSecond = GetNow() / kOneSecond;
  // Several ticks within one second do the work once; marks therefore move on whole seconds.
  if (nSecond == m_nLastSecond) return;
  m_nLastSecond = nSecond;
  for (CBaseViewRow* pRow : m_Rows) {
    auto* pAnnouncementRow = static_cast<CAnnouncementViewRow*>(pRow);
    // UpdateRecent also stores the new state, so a row is refilled and sent once when its mark
    // flips and not on each second after that.
    if (!pAnnouncementRow->UpdateRecent()) continue;
    pAnnouncementRow->Fill(m_pData);
    m_changes.Modified(pRow);
  }
  m_changes.Send(kChangeModified);
}

void CAnnouncementView::OnSubjectRemoved(CAnnouncementsSubject*) {
  // The owner is going and its announcements with it: no row may keep one.
  m_pRun = nullptr;
  m_pMerge = nullptr;
  // With both owner pointers null, Container returns null, so later notifications find nothing to
  // read. The send that follows tells clients of the now empty set.
  DeleteAllRows();
  m_changes.Send(kChangeAll);
}

CAnnouncementViewRow::CAnnouncementViewRow(CBaseAnnouncement* pAnnouncement, bool bFixedDate)
    : CBaseViewRow(static_cast<uint32_t>(pAnnouncement->GetId()), bFixedDate), m_pAnnouncement(pAnnouncement) {}

bool CAnnouncementViewRow::UpdateRecent() {
  const int64_t nTime = m_pAnnouncement->GetTimestamp();
  // Without overflow: a time so far ahead that a minute cannot be added to it is recent.
  const bool bRecent = nTime > INT64_MAX - kRecentFor || GetNow() < nTime + kRecentFor;
  const bool bChanged = bRecent != m_bRecent;
  m_bRecent = bRecent;
  return bChanged;
}

void CAnnouncementViewRow::Fill(CViewData*) {
  Clear();
  // Brings the mark up to date for the cells below. The result is not needed here, as the caller
  // records the change itself.
  UpdateRecent();
  const uint8_t nMark = m_bRecent ? kRecentMark : 0;
  const CBaseAnnouncement& announcement = *m_pAnnouncement;
  const uint8_t nKind = announcement.GetKind();
  const int64_t nTime = announcement.GetTimestamp();
  std::string strDate, strTime;
  struct tm broken;
  // Kind bit 2, or a time that cannot be converted, leaves both texts empty. The two time cells
  // still carry the timestamp as their value.
  if (!(nKind & 0x04) && SecondsToLocal(nTime / kOneSecond, broken)) {
    if (m_bFixedDateFormat) {
      char szDate[kMaxDateText + 1], szTime[kMaxDateText + 1];
      if (std::strftime(szDate, sizeof szDate, "%d-%m-%Y", &broken)) strDate = szDate;
      strTime = FormatTime(szTime, sizeof szTime, nTime, false, 0, false, 0, 0);
    } else {
      strDate = BoundedText(CViewLocale::GetInstance().Format("%x", broken), kMaxDateText);
      strTime = BoundedText(CViewLocale::GetInstance().Format("%X", broken), kMaxDateText);
    }
  }
  AddDWordCell(static_cast<uint32_t>(announcement.GetId()));
  AddTimeCell(nTime, nMark, 0, strDate.c_str(), 0, 0);
  AddTimeCell(nTime, nMark, 0, strTime.c_str(), 0, 0);
  // Bit 0 wins when several are set: kind 3 reads as official yet still gets priority 3 from bit 1
  // below.
  AddStringCell(BoundedText(CLanguages::GetInstance().Translate((nKind & 0x01) ? "lgLabel_Official" : "lgLabel_RaceControl"),
                        kMaxTypeText),
                nMark);
  AddStringCell(announcement.GetText(), nMark);
  AddIntegerCell((nKind & 0x02) ? 3 : 0, nMark);
  // The label that Generate gives the translated title.
  m_nLabel = 0;
}
