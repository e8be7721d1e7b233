/*
 * Checks two pointer containers, one an ordered list and one sorted by key, for lookups, cursor
 * walks, removal and ownership. The tests fill them mostly with stack objects, which is sound only
 * because removal and destruction leave the objects alone. DeleteAll is the one call that frees
 * them, so it is otherwise used only on heap objects. A shared count of live objects shows who
 * deleted what.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"

namespace {

struct Counted {
  static int alive;
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  virtual ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(ObjectVector, EmptyVectorGivesNullEverywhere) {
  CObjectVector<Counted> v;
  Counted c(1);
  EXPECT_EQ(v.GetFirst(), nullptr);
  EXPECT_EQ(v.GetLast(), nullptr);
  EXPECT_EQ(v.GetAt(0), nullptr);
  EXPECT_EQ(v.GetNext(), nullptr);
  EXPECT_EQ(v.GetPrev(), nullptr);
  EXPECT_EQ(v.GetCount(), 0);
  EXPECT_EQ(v.Remove(&c), 0);
  v.DeleteAll();
  v.RemoveAll();
}

TEST(ObjectVector, WalksBothWaysAndReseeks) {
  Counted a(1), b(2), c(3), stranger(9);
  CObjectVector<Counted> v;
  v.Add(&a); v.Add(&b); v.Add(&c);
  std::string fwd, back;
  for (Counted* p = v.GetFirst(); p; p = v.GetNext()) fwd += std::to_string(p->value);
  EXPECT_EQ(v.GetNext(), nullptr);  // stays at the end
  for (Counted* p = v.GetLast(); p; p = v.GetPrev()) back += std::to_string(p->value);
  EXPECT_EQ(fwd, "123");
  EXPECT_EQ(back, "321");
  EXPECT_EQ(v.GetNext(&stranger), nullptr);
  EXPECT_EQ(v.GetPrev(&a), nullptr);
  EXPECT_EQ(v.GetNext(&a), &b);
  EXPECT_EQ(v.GetPrev(&c), &b);
}

TEST(ObjectVector, RemoveDuringWalkContinuesAfterReseek) {
  Counted a(1), b(2), c(3), d(4);
  CObjectVector<Counted> v;
  for (Counted* p : {&a, &b, &c, &d}) v.Add(p);
  std::string seen;
  // Passing p makes the step start from the object itself, not from a remembered position.
  // Removing c while standing on b therefore leads straight to d, giving "124".
  for (Counted* p = v.GetFirst(); p; p = v.GetNext(p)) {
    seen += std::to_string(p->value);
    if (p == &b) v.Remove(&c);
  }
  EXPECT_EQ(seen, "124");
}

TEST(ObjectVector, UniqueAddAndRemoveFirstOccurrence) {
  Counted a(1), b(2);
  CObjectVector<Counted> v;
  v.Add(&a, true); v.Add(&a, true);
  EXPECT_EQ(v.GetCount(), 1);
  v.Add(&b); v.Add(&a);
  EXPECT_EQ(v.GetCount(), 3);
  // The list is a, b, a here; one call takes out only the first a and returns 1, leaving b, a.
  EXPECT_EQ(v.Remove(&a), 1);
  EXPECT_EQ(v.GetAt(0), &b);
  EXPECT_EQ(v.GetAt(1), &a);
  CObjectVector<Counted> copy;
  copy = v;
  EXPECT_EQ(copy.GetFirst(), &b);
}

TEST(ObjectVector, OnlyDeleteAllDeletes) {
  // The count is static and shared by the tests, so it is set to zero before anything is measured.
  Counted::alive = 0;
  {
    CObjectVector<Counted> v;
    v.Add(new Counted(1));
    // A null added between two objects must not stop DeleteAll from freeing the one after it.
    v.Add(nullptr);
    v.Add(new Counted(2));
    v.DeleteAll();
    EXPECT_EQ(v.GetCount(), 0);
    EXPECT_EQ(Counted::alive, 0);
  }
  auto* kept = new Counted(3);
  {
    CObjectVector<Counted> v;
    v.Add(kept);
  }
  EXPECT_EQ(Counted::alive, 1);
  delete kept;
}

TEST(ObjectMap, OrderLookupAndCursor) {
  Counted a(1), b(2), c(3);
  CObjectMap<int64_t, Counted> m;
  // Added out of order; signed keys sort as -3, 5, 100, which spells "123".
  m.SetAt(5, &b); m.SetAt(-3, &a); m.SetAt(100, &c);
  std::string seen;
  for (Counted* p = m.GetFirst(); p; p = m.GetNext()) seen += std::to_string(p->value);
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(m.GetNext(), nullptr);
  EXPECT_EQ(m.GetNext(), nullptr);
  EXPECT_EQ(m.Lookup(5), &b);
  EXPECT_EQ(m.Lookup(6), nullptr);

  // Removing the current entry mid-walk keeps the walk going.
  seen.clear();
  for (Counted* p = m.GetFirst(); p; p = m.GetNext()) {
    seen += std::to_string(p->value);
    if (p == &a) m.Remove(-3);
  }
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(m.GetCount(), 2);
}

TEST(ObjectMap, SetAtReplacesWithoutDeletingAndDeleteAllFrees) {
  Counted::alive = 0;
  auto* first = new Counted(1);
  {
    CObjectMap<uint32_t, Counted> m;
    m.SetAt(7, first);
    m.SetAt(7, new Counted(2));
    EXPECT_EQ(m.Lookup(7)->value, 2);
    // Replacing the entry under key 7 left the first object alive, so both count.
    EXPECT_EQ(Counted::alive, 2);
    m.SetAt(0xFFFFFFFFu, new Counted(3));
    EXPECT_EQ(m.GetFirst()->value, 2);  // unsigned keys: 7 before 0xFFFFFFFF
    m.DeleteAll();
    EXPECT_EQ(m.GetCount(), 0);
  }
  // Three objects were made and DeleteAll freed the two still in the map; the replaced one is left
  // for the test to delete.
  EXPECT_EQ(Counted::alive, 1);
  delete first;
}

}  // namespace
