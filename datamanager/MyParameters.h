#pragma once
#include "foundation/Parameters.h"

// A scratch parameter map named "" into which the older file layouts (a u32 count, then that
// many key and value strings, a key read twice keeping the later value) are read before the
// map is copied into its holder. It adds nothing to CParameters.
class CMyParameters : public CParameters {
 public:
  CMyParameters();
  ~CMyParameters() override;
  CMyParameters(const CMyParameters&) = default;
  CMyParameters& operator=(const CMyParameters&) = default;
};
