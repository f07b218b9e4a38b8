// Fault injection rules and call counters.
#include "kivsim/faults.h"

#include <map>
#include <vector>

#include "comobj.h"
#include "core.h"
#include "faults_internal.h"

namespace kivsim {
namespace detail {

namespace {

// Decides for each instrumented call whether it should fail, and counts calls by name. Faults::add
// appends rules, and faultLocked walks them in that order until the first one fires, so later
// rules do not see that call. Rules and counters share one FaultState guarded by core().m.
struct Rule {
    int id;
    FaultRule rule;
    uint64_t seen = 0;
    uint64_t fired = 0;
};

struct FaultState {
    std::vector<Rule> rules;
    // Ids are not reused, even after clear, so an old id cannot reach a newer rule.
    int nextId = 1;
    std::map<std::string, uint64_t> calls;
};

FaultState& state() {
    static FaultState* s = new FaultState();
    return *s;
}

}  // namespace

bool faultLocked(const char* call, const void* object, const GUID& device, HRESULT* result, bool* nullObject) {
    FaultState& s = state();
    ++s.calls[call];
    if (nullObject) *nullObject = false;
    for (Rule& r : s.rules) {
        const FaultRule& f = r.rule;
        if (f.call != "*" && f.call != call) continue;
        if (f.object && f.object != object) continue;
        if (f.device != GUID_NULL && f.device != device) continue;
        // Milliseconds are scaled to nowLocked's unit: 250 becomes 250000000.
        if (f.fromMs >= 0 && nowLocked() < f.fromMs * 1000000) continue;
        if (f.count != FaultRule::kForever && r.fired >= f.count) continue;
        // Only calls that passed the filters above count as seen. With skip 2 and count 1, the
        // first two pass, the third fails, and later ones stop at the count test.
        if (r.seen++ < f.skip) continue;
        ++r.fired;
        *result = f.result;
        if (nullObject) *nullObject = f.nullObject;
        return true;
    }
    return false;
}

// For callers that do not hold core().m; with it held, this would deadlock.
bool queryInterfaceFault(const char* call, const void* object, const GUID& device, HRESULT* result) {
    std::lock_guard<std::mutex> l(core().m);
    return faultLocked(call, object, device, result);
}

}  // namespace detail

using namespace detail;

int Faults::add(const FaultRule& rule) {
    std::lock_guard<std::mutex> l(core().m);
    FaultState& s = state();
    Rule r;
    r.id = s.nextId++;
    r.rule = rule;
    s.rules.push_back(r);
    return r.id;
}

void Faults::remove(int id) {
    std::lock_guard<std::mutex> l(core().m);
    auto& rules = state().rules;
    for (auto it = rules.begin(); it != rules.end(); ++it)
        if (it->id == id) {
            rules.erase(it);
            return;
        }
}

void Faults::clear() {
    std::lock_guard<std::mutex> l(core().m);
    state().rules.clear();
}

uint64_t Faults::fired(int id) {
    std::lock_guard<std::mutex> l(core().m);
    for (const Rule& r : state().rules)
        if (r.id == id) return r.fired;
    return 0;
}

uint64_t Faults::calls(const std::string& call) {
    std::lock_guard<std::mutex> l(core().m);
    auto& m = state().calls;
    auto it = m.find(call);
    return it == m.end() ? 0 : it->second;
}

// Leaves the rules and their seen and fired numbers alone.
void Faults::resetCounts() {
    std::lock_guard<std::mutex> l(core().m);
    state().calls.clear();
}

}  // namespace kivsim
