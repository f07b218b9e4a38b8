/*
 * Checks that a filter chain hands a PCM block to its active filters in ascending priority, keeps
 * one entry per id and carries on after a filter throws. The filters write their calls into a
 * vector owned by the test, so an expected order is stated as a list of strings. The last test
 * drives single filters without a chain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/render/RenderFilterChain.h"
#include "kivhost/Logger.h"

using KivVoice::KivVoiceRenderFilterBase;
using KivVoice::RenderFilterChain;

namespace {

// Records every call into a journal shared by the filters of a test.
class JournalFilter : public KivVoiceRenderFilterBase {
public:
    // Keeps a pointer to the caller's journal, which must outlive the filter. A reference member
    // would rule out the assignment between filters that the last test makes.
    JournalFilter(std::vector<std::string>& journal, std::string name, int priority, bool throws = false)
        : journal_(&journal), name_(std::move(name)), throws_(throws) {
        setPriority(priority);
    }
    void onStart() override { journal_->push_back("start:" + name_); }
    void onProcess(int timestamp, const char* pcm, int bytes) override {
        // Written before the throw below, so a failing filter still leaves its entry.
        journal_->push_back(name_ + "@" + std::to_string(timestamp) + "/" + std::to_string(bytes));
        // Kept only to compare addresses: it shows that the filter got the caller's buffer, not a
        // copy.
        lastPcm = pcm;
        if (throws_) throw std::runtime_error("filter failed");
    }
    const char* lastPcm = nullptr;

private:
    std::vector<std::string>* journal_;
    std::string name_;
    bool throws_;
};

// With d (-3) inactive, b (1) comes first; a and c tie at 5 and keep the order they were added in.
TEST(RenderFilterChain, RunsActiveFiltersByPriorityThenAddOrder) {
    std::vector<std::string> journal;
    RenderFilterChain chain;
    auto a = std::make_shared<JournalFilter>(journal, "a", 5);
    auto b = std::make_shared<JournalFilter>(journal, "b", 1);
    auto c = std::make_shared<JournalFilter>(journal, "c", 5);
    auto d = std::make_shared<JournalFilter>(journal, "d", -3);
    chain.add(a);
    chain.add(b);
    chain.add(c);
    chain.add(d);
    d->setActivate(false);
    a->setPriority(100);  // taken when added: does not move it
    const char pcm[8] = {};
    chain.processAll(40, pcm, 8);
    EXPECT_EQ((std::vector<std::string>{"b@40/8", "a@40/8", "c@40/8"}), journal);
    EXPECT_EQ(pcm, a->lastPcm);

    // Removing and adding again takes the new priority.
    chain.remove(a);
    // Now a enters with 100 and runs after c (5).
    chain.add(a);
    journal.clear();
    chain.processAll(80, pcm, 8);
    EXPECT_EQ((std::vector<std::string>{"b@80/8", "c@80/8", "a@80/8"}), journal);

    // Every filter, active or not, hears about the start once.
    journal.clear();
    chain.notifyStart();
    // Sorted because the test does not fix the order in which filters hear about the start.
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ((std::vector<std::string>{"start:a", "start:b", "start:c", "start:d"}), journal);
}

TEST(RenderFilterChain, OneEntryPerIdAndEmptyReferencesIgnored) {
    std::vector<std::string> journal;
    RenderFilterChain chain;
    auto a = std::make_shared<JournalFilter>(journal, "a", 0);
    // The copy constructor takes over the id, so this is a second object with an equal id.
    auto copy = std::make_shared<JournalFilter>(*a);  // the same id
    EXPECT_EQ(a->getId(), copy->getId());
    chain.add(nullptr);
    EXPECT_FALSE(chain.hasFilters());
    chain.add(a);
    chain.add(a);
    chain.add(copy);
    EXPECT_EQ(1u, chain.size());
    EXPECT_TRUE(chain.hasFilters());
    chain.remove(nullptr);
    chain.remove(copy);  // removes the entry of that id
    EXPECT_EQ(0u, chain.size());
    EXPECT_FALSE(chain.hasFilters());
}

TEST(RenderFilterChain, AThrowingFilterIsLoggedAndTheOthersStillRun) {
    std::vector<std::string> journal;
    Logger::Capture log;
    RenderFilterChain chain;
    // The throwing filter has the lower priority value and runs first; otherwise the second would
    // have run before the exception and prove nothing.
    auto first = std::make_shared<JournalFilter>(journal, "first", 0, true);
    auto second = std::make_shared<JournalFilter>(journal, "second", 1);
    chain.add(first);
    chain.add(second);
    const char pcm[4] = {};
    EXPECT_NO_THROW(chain.processAll(0, pcm, 4));
    EXPECT_NO_THROW(chain.processAll(40, pcm, 4));
    EXPECT_EQ((std::vector<std::string>{"first@0/4", "second@0/4", "first@40/4", "second@40/4"}), journal);
    // One log entry per processAll call: a failure does not take the filter out of the chain.
    EXPECT_EQ(2u, log.count("render_filter_failed|id=" + std::to_string(first->getId())));
}

TEST(RenderFilterBase, IdsCountUpAndProcessHonoursTheActiveFlag) {
    std::vector<std::string> journal;
    JournalFilter f1(journal, "x", 0), f2(journal, "y", 0), f3(journal, "z", 0);
    EXPECT_EQ(f1.getId() + 1, f2.getId());
    EXPECT_EQ(f2.getId() + 1, f3.getId());
    EXPECT_TRUE(f1.getActivate());
    f1.setActivate(false);
    f1.process(1, nullptr, 0);
    EXPECT_TRUE(journal.empty());
    f1.setActivate(true);
    f1.process(1, nullptr, 0);
    EXPECT_EQ(1u, journal.size());
    f2.setPriority(-1);
    // The lower priority value orders first: -1 before 0.
    EXPECT_TRUE(f2 < f1);
    EXPECT_FALSE(f1 < f2);
    f3 = f2;  // assignment copies id, flag and priority
    EXPECT_EQ(f2.getId(), f3.getId());
    EXPECT_EQ(-1, f3.getPriority());
}

}  // namespace
