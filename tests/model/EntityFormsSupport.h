#pragma once
// The table of entity forms: each entity lists its members and the forms that carry them
// (Traits<T>, specialised by each test file inside this namespace); a round trip through a
// form must reproduce exactly the carried members and leave every other member of the target
// at its default.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"
#include "foundation/ZBObject.h"

namespace entityforms {

enum Form { kBinary = 1, kNamed = 2, kText = 4, kXml = 8 };
constexpr int kBNT = kBinary | kNamed | kText;

std::string Bits(double d) {
  uint64_t n = 0;
  std::memcpy(&n, &d, sizeof n);
  return std::to_string(n);
}
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += t + "|";
  return s;
}

template <class T>
struct Member {
  const char* name;
  int forms;
  std::function<std::string(const T&)> get;
};

template <class T>
struct Traits;

template <class T, class = void>
struct HasId : std::false_type {};
template <class T>
struct HasId<T, std::void_t<typename T::IdType>> : std::true_type {};

template <class T, class = void>
struct HasXml : std::false_type {};
template <class T>
struct HasXml<T, std::void_t<decltype(std::declval<T&>().SerializeXml(std::declval<CXMLDocument&>(), true))>>
    : std::true_type {};

// Moves src into dst through one form; returns an error text, empty on success.
template <class T>
std::string Transfer(T& src, T& dst, Form form) {
  switch (form) {
    case kBinary: {
      CZBBuffer buffer;
      src.Serialize(buffer, false);
      buffer.Rewind();
      if constexpr (HasId<T>::value) {
        if constexpr (sizeof(typename T::IdType) == 1)
          dst.SetId(buffer.GetByte());
        else
          dst.SetId(buffer.GetInt());
      }
      dst.Serialize(buffer, true);
      if (buffer.IsFailed()) return "stream failed";
      if (buffer.GetRemaining() != 0) return "bytes left over";
      return {};
    }
    case kNamed: {
      CParameters params;
      src.SerializeFields(params, false, kAllFields);
      dst.SerializeFields(params, true, kAllFields);
      return {};
    }
    case kText: {
      std::string text;
      text << src;
      text >> dst;
      return {};
    }
    case kXml: {
      if constexpr (HasXml<T>::value) {
        // Written into one document, read from another parsed from its text.
        CXMLDocument out, in;
        if (!out.LoadString("<events><event/></events>") || !out.FindElement("/events/event")) return "no element to write";
        src.SerializeXml(out, false);
        if (!in.LoadString(out.GetDocumentText()) || !in.FindElement("/events/event")) return "written text does not parse";
        dst.SerializeXml(in, true);
        return {};
      }
      return "no XML form";
    }
  }
  return "unknown form";
}

template <class T>
void RoundTrip(Form form) {
  auto src = std::make_unique<T>();
  auto dst = std::make_unique<T>();
  auto fresh = std::make_unique<T>();
  Traits<T>::Populate(*src);
  const std::string error = Transfer(*src, *dst, form);
  ASSERT_EQ(error, "");
  for (const auto& m : Traits<T>::Members()) {
    const bool bCarried = (m.forms & form) != 0;
    const std::string expected = bCarried ? m.get(*src) : m.get(*fresh);
    EXPECT_EQ(m.get(*dst), expected) << m.name << (bCarried ? " (carried)" : " (not carried)");
    // A carried member whose populated value equals its default would prove nothing.
    if (bCarried) {
      EXPECT_NE(m.get(*src), m.get(*fresh)) << m.name << ": populate it with a non-default value";
    }
  }
}

struct FormCase {
  const char* entity;
  Form form;
  void (*run)(Form);
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.entity << (c.form == kBinary ? " binary" : c.form == kNamed ? " named" : c.form == kText ? " text" : " XML");
}

std::string CaseName(const testing::TestParamInfo<FormCase>& info) {
  const Form f = info.param.form;
  const char* form = f == kBinary ? "Binary" : f == kNamed ? "Named" : f == kText ? "Text" : "Xml";
  return std::string(info.param.entity) + form;
}

}  // namespace entityforms
