#pragma once
#include "decoders/appliance/QXRecord.h"
#include "model/QXAppliance.h"

// An appliance as the library's appliance record describes it.
class CSDKQXAppliance : public CQXAppliance {
 public:
  explicit CSDKQXAppliance(const CQXRecord& record)
      : CQXAppliance(record.Int64(qx::rec::kApplianceId)) {
    SetName(record.Text(qx::rec::kApplianceName));
    SetValue(record.UInt32(qx::rec::kApplianceValue));
  }
  // Flag bit 0: the appliance belongs in the full appliance list.
  static bool IsListed(const CQXRecord& record) { return record.Bit(qx::rec::kApplianceFlags, 0); }
};
