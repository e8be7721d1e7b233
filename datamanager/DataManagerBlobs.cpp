// The Data Manager's container blobs: every load and save of what an event, a run or a merge
// holds goes through here and the blob codec, so that a blob this program cannot read is never
// written over.
#include <algorithm>
#include <string>
#include <vector>

#include "datamanager/DMBlobCodec.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataStore.h"
#include "foundation/ZBBuffer.h"

namespace {

// Side keys tried for one blob before giving up (each holds a different unread state).
constexpr int kMaxSideKeys = 100;

std::string SideKey(const std::string& strKey, int n) {
  return strKey + ".unread" + (n > 1 ? std::to_string(n) : std::string());
}

bool SameBytes(const CZBBuffer& a, const CZBBuffer& b) {
  return a.GetLength() == b.GetLength() && std::equal(a.GetData(), a.GetData() + a.GetLength(), b.GetData());
}

const char* WhyUnread(EDMBlobRead eRead) {
  switch (eRead) {
    case EDMBlobRead::kNewer: return "it was written by a newer version";
    case EDMBlobRead::kUnreadable: return "it is cut short or damaged";
    default: return "the store could not read it";
  }
}

}  // namespace

EDMBlobRead CDataManager::LoadContainerBlob(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts& parts,
                                            std::vector<std::unique_ptr<CDMMergeRow>>* pRows) {
  const std::string strKey = CDMBlobCodec::MakeKey(eKind, nOwnerId);
  CZBBuffer stored;
  const EBlobRead eStored = LoadBlob(strKey, stored);
  if (eStored == EBlobRead::kMissing) return EDMBlobRead::kEmpty;
  if (eStored == EBlobRead::kFailed) {
    // Whatever the store holds under the key may be good data: it is copied aside before the
    // key is written (SaveContainerBlob).
    m_unsettledBlobs[strKey] = true;
    ReportUnreadBlob(strKey, EDMBlobRead::kUnreadable, std::string(), false);
    return EDMBlobRead::kUnreadable;
  }
  SDMBlobImage image;
  const EDMBlobRead eRead = CDMBlobCodec::Decode(eKind, stored, GetFieldList(CDMFieldList::kCompetitorFields), image);
  if (eRead == EDMBlobRead::kNewer || eRead == EDMBlobRead::kUnreadable) {
    // The containers stay empty; the blob is kept where nothing writes.
    bool& bUnsettled = m_unsettledBlobs[strKey];
    bUnsettled = true;
    std::string strSide;
    KeepBlobAside(strKey, stored, bUnsettled, strSide);
    ReportUnreadBlob(strKey, eRead, strSide, true);
    return eRead;
  }
  CDMBlobCodec::Apply(image, parts);
  if (pRows)
    for (auto& p : image.rows) pRows->push_back(std::move(p));
  return eRead;
}

bool CDataManager::SaveContainerBlob(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts& parts,
                                     bool* pChanged) {
  const std::string strKey = CDMBlobCodec::MakeKey(eKind, nOwnerId);
  if (!SettleBlob(strKey)) return false;
  CZBBuffer buffer;
  CDMBlobCodec::Write(eKind, parts, buffer);
  return SaveBlob(strKey, buffer, pChanged);
}

bool CDataManager::RemoveFieldValueInBlob(EDMBlobKind eKind, uint32_t nOwnerId, int nIndex) {
  const std::string strKey = CDMBlobCodec::MakeKey(eKind, nOwnerId);
  CZBBuffer stored;
  const EBlobRead eStored = LoadBlob(strKey, stored);
  if (eStored == EBlobRead::kMissing) return true;
  if (eStored == EBlobRead::kFailed) return false;
  CZBBuffer rewritten;
  const EDMBlobRead eRead = CDMBlobCodec::RemoveFieldValue(eKind, stored, nIndex, rewritten);
  // A blob that does not decode stays as it is; its load keeps it aside.
  if (eRead != EDMBlobRead::kDecoded) return true;
  return SaveBlob(strKey, rewritten);
}

bool CDataManager::StoreBlobWithoutFieldValue(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts* pParts,
                                              int nIndex) {
  if (!pParts) return RemoveFieldValueInBlob(eKind, nOwnerId, nIndex);
  const std::string strKey = CDMBlobCodec::MakeKey(eKind, nOwnerId);
  if (!SettleBlob(strKey)) return false;
  CZBBuffer encoded;
  CDMBlobCodec::Write(eKind, *pParts, encoded);
  encoded.Rewind();
  CZBBuffer without;
  if (CDMBlobCodec::RemoveFieldValue(eKind, encoded, nIndex, without) != EDMBlobRead::kDecoded) return false;
  return SaveBlob(strKey, without);
}

bool CDataManager::SettleBlob(const std::string& strKey) {
  auto it = m_unsettledBlobs.find(strKey);
  if (it == m_unsettledBlobs.end() || !it->second) return true;
  CZBBuffer stored;
  switch (LoadBlob(strKey, stored)) {
    case EBlobRead::kMissing:
      it->second = false;
      return true;
    case EBlobRead::kFailed:
      return false;
    case EBlobRead::kFound:
      break;
  }
  std::string strSide;
  if (!KeepBlobAside(strKey, stored, it->second, strSide)) return false;
  // Another read failed at its load: now it is known where the bytes went.
  Log("blobaside", "The stored data under \"" + strKey + "\" is kept as \"" + strSide + "\".", 50, 0);
  return true;
}

bool CDataManager::KeepBlobAside(const std::string& strKey, const CZBBuffer& stored, bool& bUnsettled,
                                 std::string& strSide) {
  for (int n = 1; n <= kMaxSideKeys; ++n) {
    strSide = SideKey(strKey, n);
    CZBBuffer there;
    switch (LoadBlob(strSide, there)) {
      case EBlobRead::kFailed:
        return false;
      case EBlobRead::kFound:
        if (!SameBytes(there, stored)) continue;
        bUnsettled = false;
        return true;
      case EBlobRead::kMissing:
        // The flag is cleared by the store, and set again when the save's transaction fails:
        // until the copy is committed the key is not written over.
        return SaveBlob(strSide, stored, &bUnsettled);
    }
  }
  strSide.clear();
  return false;
}

void CDataManager::ReportUnreadBlob(const std::string& strKey, EDMBlobRead eRead, const std::string& strSide,
                                    bool bRead) {
  std::string strText = "The stored data under \"" + strKey + "\" could not be loaded: " +
                        std::string(bRead ? WhyUnread(eRead) : WhyUnread(EDMBlobRead::kEmpty)) +
                        ". Its competitors, categories and announcements start empty; ";
  if (!strSide.empty())
    strText += "the stored data is kept as \"" + strSide + "\".";
  else
    strText += "the stored data is not written over until it has been kept aside.";
  ShowMessageBox("blobaside", "Stored data kept aside", strText, 10);
}
