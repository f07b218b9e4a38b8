// Cost of the lookups the module makes at run time: a broker lookup of a live
// instance (what every getConfigService / getAudioCapture pays while the
// object is held) and a voice configuration lookup (what every capture
// filter pays when it is constructed).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/FakeConfigService.h"
#include "config/VoiceConfigManager.h"
#include "kivhost/ObjBase.h"

namespace {

class Thing {
public:
    virtual ~Thing() = default;
};

// The configuration service, registered with a voice configuration of 50
// integers and one double, for as long as the token is kept.
Framework::RegistrationToken registerConfig() {
    std::string doc = "<datafile>";
    for (int i = 0; i < 50; ++i) doc += "<int name=\"key_" + std::to_string(i) + "\">" + std::to_string(i) + "</int>";
    FakeConfigService::setRaw(doc + "<double name=\"vad_sensitivity\">0.5</double></datafile>");
    return FakeConfigService::registerFake();
}

void BM_BrokerLookupOfHeldInstance(benchmark::State& state) {
    auto broker = Framework::GetObjBase();
    auto token = broker->registerClass(
        L"bench.dll@Bench.Thing", [] { return static_cast<void*>(new Thing()); },
        [](void* p) { delete static_cast<Thing*>(p); });
    auto held = broker->getObject<Thing>(L"bench.dll@Bench.Thing");
    for (auto _ : state) {
        auto again = Framework::GetObjBase()->getObject<Thing>(L"bench.dll@Bench.Thing");
        benchmark::DoNotOptimize(again.get());
    }
}
BENCHMARK(BM_BrokerLookupOfHeldInstance);

void BM_BrokerCreateAndRelease(benchmark::State& state) {
    auto broker = Framework::GetObjBase();
    auto token = broker->registerClass(
        L"bench.dll@Bench.Fresh", [] { return static_cast<void*>(new Thing()); },
        [](void* p) { delete static_cast<Thing*>(p); });
    for (auto _ : state) {
        auto object = broker->getObject<Thing>(L"bench.dll@Bench.Fresh");
        benchmark::DoNotOptimize(object.get());
    }
}
BENCHMARK(BM_BrokerCreateAndRelease);

void BM_VoiceConfigLookups(benchmark::State& state) {
    auto token = registerConfig();
    auto store = KivVoice::VoiceConfigManager::getInstance();
    for (auto _ : state) {
        int i = 0;
        double d = 0;
        benchmark::DoNotOptimize(store->getInt("key_25", i));
        benchmark::DoNotOptimize(store->getDouble("vad_sensitivity", d));
    }
}
BENCHMARK(BM_VoiceConfigLookups);

void BM_VoiceConfigBuild(benchmark::State& state) {
    auto token = registerConfig();
    for (auto _ : state) {
        KivVoice::VoiceConfigManager store;
        int i = 0;
        benchmark::DoNotOptimize(store.getInt("key_1", i));
    }
}
BENCHMARK(BM_VoiceConfigBuild);

}  // namespace

BENCHMARK_MAIN();
