#pragma once
#include "foundation/Parameters.h"

class CZBBuffer;

// A scratch key/text map, named "", into which the older data files' parameter form is read
// before it replaces a list's or object's own map: u32 count, then count pairs of strings (key,
// value). A key read twice keeps its later value; there are no byte blocks in that form.
class CMyParameters : public CParameters {
 public:
  CMyParameters() : CParameters(std::string()) {}

  // Empties the map, then reads the older form from the cursor. A form that runs out of bytes
  // or holds an impossible count leaves the map empty and the stream failed (false).
  bool ReadOlderForm(CZBBuffer& buffer);
};
