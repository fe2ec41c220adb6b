// The session registry: replacement hands back the old entry, and only the owner's own object is
// removed, also when a later session took the id over and when the owner holds its entry weakly.
#include <gtest/gtest.h>

#include <set>

#include "lib/session_registry.hpp"

using namespace sk;

namespace {
struct Entry {
  int n = 0;
};
std::shared_ptr<Entry> entry(int n) { return std::make_shared<Entry>(Entry{n}); }
}  // namespace

TEST(SessionRegistry, InsertFindTakeAndReplace) {
  SessionRegistry<Entry> reg;
  EXPECT_TRUE(reg.empty());
  auto a = entry(1);
  EXPECT_EQ(reg.insert("s", a), nullptr);
  EXPECT_EQ(reg.find("s"), a);
  EXPECT_EQ(reg.find("other"), nullptr);
  auto b = entry(2);
  EXPECT_EQ(reg.insert("s", b), a);  // the replaced entry comes back to be ended by the caller
  EXPECT_EQ(reg.find("s"), b);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.take("s"), b);
  EXPECT_EQ(reg.take("s"), nullptr);
  EXPECT_TRUE(reg.empty());
}

TEST(SessionRegistry, RemovesOnlyTheOwnersOwnObject) {
  struct Case {
    const char* what;
    bool replaced_by_later;
    bool own_held_weakly;
    bool removed;
  };
  const Case cases[] = {
      {"still its own", false, false, true},
      {"still its own, held weakly", false, true, true},
      {"taken over by a later session", true, false, false},
      {"taken over, held weakly", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRegistry<Entry> reg;
    auto mine = entry(1);
    reg.insert("s", mine);
    // A later session with equal contents: equal values must not count as the same session.
    auto later = entry(1);
    if (c.replaced_by_later) reg.insert("s", later);
    std::weak_ptr<Entry> weak = mine;
    std::shared_ptr<Entry> removed;
    if (c.own_held_weakly) {
      std::weak_ptr<Entry> own = mine;
      if (!c.replaced_by_later) mine.reset();  // only the registry holds it now
      removed = reg.remove_if_own("s", own);
    } else {
      removed = reg.remove_if_own("s", mine);
    }
    EXPECT_EQ(removed != nullptr, c.removed);
    EXPECT_EQ(reg.find("s") == nullptr, c.removed);
    if (c.replaced_by_later) {
      EXPECT_EQ(reg.find("s"), later);
    }
    removed.reset();
    if (c.removed && c.own_held_weakly) {
      EXPECT_TRUE(weak.expired());  // ended once handed back
    }
  }
}

TEST(SessionRegistry, RemoveOfAnEntryThatIsGoneLeavesANewOneAlone) {
  SessionRegistry<Entry> reg;
  std::weak_ptr<Entry> own;
  {
    auto first = entry(1);
    own = first;
    reg.insert("s", first);
    reg.take("s");
  }
  ASSERT_TRUE(own.expired());
  auto second = entry(2);
  reg.insert("s", second);
  EXPECT_EQ(reg.remove_if_own("s", own), nullptr);
  EXPECT_EQ(reg.find("s"), second);
}

TEST(SessionRegistry, SnapshotAndForEachRunOutsideTheLock) {
  SessionRegistry<Entry> reg;
  reg.insert("a", entry(1));
  reg.insert("b", entry(2));
  std::set<std::string> seen;
  // The callback may use the registry itself: it runs outside the lock.
  reg.for_each([&](const std::string& id, const std::shared_ptr<Entry>& e) {
    seen.insert(id + std::to_string(e->n));
    reg.take(id);
  });
  EXPECT_EQ(seen, (std::set<std::string>{"a1", "b2"}));
  EXPECT_TRUE(reg.empty());
  EXPECT_TRUE(reg.snapshot().empty());
}
