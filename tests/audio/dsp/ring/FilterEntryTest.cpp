#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/common/FilterEntry.h"

namespace {

struct FakeFilter {
    FakeFilter(uint32_t i, int32_t p, std::string n) : id(i), priority(p), name(std::move(n)) {}
    unsigned int getId() { return id; }
    int getPriority() const { return priority; }
    uint32_t id;
    int32_t priority;
    std::string name;
};

typedef KivVoice::FilterEntrySet<FakeFilter> Set;

std::string order(const Set& set) {
    std::string out;
    set.forEach([&](const Set::Entry& e) { out += e.filter->name; });
    return out;
}

}  // namespace

// Each row adds filters (name, id, priority) in order; the set must run them
// in the expected order.
TEST(FilterEntrySet, OrderTable) {
    struct Row {
        std::vector<FakeFilter> adds;
        std::string expect;
    } rows[] = {
        {{{1, 5, "a"}, {2, 1, "b"}, {3, 5, "c"}}, "bac"},
        {{{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}, {4, 0, "d"}}, "abcd"},
        {{{1, 3, "a"}, {2, -7, "b"}, {3, 2, "c"}, {4, 3, "d"}}, "bcad"},
        {{{1, 5, "a"}, {1, 0, "x"}, {2, 5, "b"}}, "ab"},  // duplicate id refused
    };
    for (const Row& r : rows) {
        Set set;
        for (const FakeFilter& f : r.adds) set.add(std::make_shared<FakeFilter>(f));
        EXPECT_EQ(order(set), r.expect);
    }
}

TEST(FilterEntrySet, KeepsTheAddedPriorityAndIdentity) {
    Set set;
    auto a = std::make_shared<FakeFilter>(1, 1, "a");
    auto b = std::make_shared<FakeFilter>(2, 2, "b");
    EXPECT_TRUE(set.add(a));
    EXPECT_TRUE(set.add(b));
    EXPECT_FALSE(set.add(a));
    EXPECT_FALSE(set.add(nullptr));
    EXPECT_EQ(set.size(), 2u);

    a->priority = 9;  // a later change does not move the entry
    EXPECT_EQ(order(set), "ab");
    EXPECT_TRUE(set.remove(a));  // removing and adding again does
    EXPECT_TRUE(set.add(a));
    EXPECT_EQ(order(set), "ba");

    EXPECT_FALSE(set.remove(std::make_shared<FakeFilter>(7, 0, "z")));
    EXPECT_FALSE(set.remove(nullptr));
    // A different object with a present id counts as the same filter.
    EXPECT_TRUE(set.remove(std::make_shared<FakeFilter>(2, 0, "other")));
    EXPECT_EQ(order(set), "a");
    EXPECT_EQ(set.ordered().size(), 1u);
}
