/*
 * Routes the stream operators and the one-line text form to an object's two virtual routines. The
 * direction is only a flag on the same routine, which is why operator<< too takes a non-const
 * object.
 */
#include "foundation/ZBObject.h"

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"

CZBObject::~CZBObject() { m_strTypeName.clear(); }

void CZBObject::SerializeText(std::string& text, bool bLoad) {
  // The pairs pass through this temporary set, so the order turns with the direction: loading
  // takes in the text before the fields read from it, saving gathers the fields before the text is
  // made.
  CParameters params(m_strTypeName);
  if (bLoad) {
    params.SerializeText(text, true);
    SerializeFields(params, true, kAllFields);
  } else {
    SerializeFields(params, false, kAllFields);
    params.SerializeText(text, false);
  }
}

CZBBuffer& operator>>(CZBBuffer& buffer, CZBObject& object) {
  object.Serialize(buffer, true);
  return buffer;
}

CZBBuffer& operator<<(CZBBuffer& buffer, CZBObject& object) {
  object.Serialize(buffer, false);
  return buffer;
}

CParameters& operator>>(CParameters& params, CZBObject& object) {
  object.SerializeFields(params, true, kAllFields);
  return params;
}

CParameters& operator<<(CParameters& params, CZBObject& object) {
  object.SerializeFields(params, false, kAllFields);
  return params;
}

std::string& operator>>(std::string& text, CZBObject& object) {
  object.SerializeText(text, true);
  return text;
}

std::string& operator<<(std::string& text, CZBObject& object) {
  object.SerializeText(text, false);
  return text;
}
