// The boost finder walks a capture endpoint's topology graph on its own
// worker thread and lends the caller the boost stage's level control.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/MicBoost.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivsim/topology.h"

using KivVoice::CAudioMicBoost;
using kivsim::Devices;
using kivsim::Faults;
using kivsim::Topology;
using kivsim::TopologyPartSpec;

namespace {

// Builds small topology graphs on simulated capture endpoints and checks which part the finder
// takes as the boost, how levels are read and set through it, and what is left behind. A test lays
// out nodes, connections and parts first and then asks a finder by device GUID. The first request
// starts a worker that searches the graph, and the result, found or not, is kept for further
// requests on that device. Destroying the finder ends the worker, so the fixture can compare live
// objects, task memory and COM state after the test body.
TopologyPartSpec partSpec(float minDb, float maxDb, float stepDb, float levelDb = 0.0f) {
    TopologyPartSpec s;
    s.minDb = minDb;
    s.maxDb = maxDb;
    s.stepDb = stepDb;
    s.levelDb = levelDb;
    return s;
}

// Not a boost: its minimum is negative and its step of 0.375 dB is too fine.
const TopologyPartSpec kVolume = partSpec(-96.0f, 30.0f, 0.375f);
// Qualifies as a boost: the range starts at 0, ends below 100 and moves in steps above 1 dB.
const TopologyPartSpec kBoost = partSpec(0.0f, 30.0f, 10.0f);

// Finders are locals of the test bodies and so are destroyed before TearDown, which is why the
// leak checks there can expect everything released.
class MicBoostTest : public ::testing::Test {
protected:
    void SetUp() override {
        Devices::reset();  // the default "Virtual Microphone" comes first
        kivsim::CoreAudio::reset();
        Topology::reset();
        Faults::clear();
        Faults::resetCounts();
        kivsim::DeviceInfo info;
        info.flow = kivsim::Flow::Capture;
        info.description = L"USB Microphone";
        usb = Devices::add(info);
        // Taken after the devices are set up, so objects already alive at this point are not
        // counted as leaks.
        objectsBefore = kivsim::Com::liveObjects();
        endedInitialisedBefore = kivsim::Com::threadsEndedInitialised();
    }
    void TearDown() override {
        Faults::clear();
        EXPECT_EQ(kivsim::Com::liveObjects(), objectsBefore);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        // A worker that ends without uninitialising COM would raise this number above its value at
        // set-up.
        EXPECT_EQ(kivsim::Com::threadsEndedInitialised(), endedInitialisedBefore);
        Topology::reset();
        Devices::reset();
    }

    // endpoint <-> adapter, the adapter holding the given parts; returns the part numbers.
    std::vector<int> endpointWithAdapter(const GUID& device, const std::vector<TopologyPartSpec>& parts) {
        int endpoint = Topology::addNode(device);
        int adapter = Topology::addNode(device);
        Topology::connect(endpoint, adapter);
        Topology::setEndpointTopology(device, endpoint);
        // Numbers are kept in the order of the given parts, so index 1 of the result belongs to
        // the second spec.
        std::vector<int> ids;
        for (const auto& p : parts) ids.push_back(Topology::addPart(adapter, p));
        return ids;
    }

    GUID usb = GUID_NULL;
    int64_t objectsBefore = 0;
    uint64_t endedInitialisedBefore = 0;
};

// The volume part stands ahead of the boost; taking the first level control met would report -96
// as the minimum, not 0.
TEST_F(MicBoostTest, FindsTheBoostStageBesideAVolumePartAndReportsItsRange) {
    endpointWithAdapter(usb, {kVolume, kBoost});
    CAudioMicBoost finder;
    // Starting at -1 makes an output that was never written stand out from a reported 0.
    int minDb = -1, maxDb = -1, stepDb = -1;
    ASSERT_TRUE(finder.getBoostRange(usb, &minDb, &maxDb, &stepDb));
    EXPECT_EQ(minDb, 0);
    EXPECT_EQ(maxDb, 30);
    EXPECT_EQ(stepDb, 10);
    // The worker stays alive after a successful search, because the control it found remains in
    // use for later calls.
    EXPECT_TRUE(finder.workerRunning());
    // The caller's thread never initialised COM: the search ran in the worker's own apartment.
    EXPECT_EQ(kivsim::Com::threadState().count, 0);
}

// The fraction is dropped, not rounded: 0.75 gives 0, 36.9 gives 36 and 1.5 gives 1, where
// rounding would give 1, 37 and 2.
TEST_F(MicBoostTest, RangesAreTruncatedTowardZero) {
    endpointWithAdapter(usb, {partSpec(0.75f, 36.9f, 1.5f)});
    CAudioMicBoost finder;
    int minDb = -1, maxDb = -1, stepDb = -1;
    ASSERT_TRUE(finder.getBoostRange(usb, &minDb, &maxDb, &stepDb));
    EXPECT_EQ(minDb, 0);
    EXPECT_EQ(maxDb, 36);
    EXPECT_EQ(stepDb, 1);
}

// The rows straddle each limit. A minimum of 0 passes and -0.5 fails, a maximum of 100 passes and
// 100.5 fails, a step of 1.01 passes and 1.0 fails.
TEST_F(MicBoostTest, OnlyCoarsePositiveStagesQualify) {
    struct Case {
        float minDb, maxDb, stepDb;
        bool found;
    } cases[] = {
        {0.0f, 30.0f, 10.0f, true},    {0.0f, 100.0f, 1.01f, true}, {0.0f, 30.0f, 1.0f, false},
        {-0.5f, 30.0f, 10.0f, false},  {0.0f, 100.5f, 10.0f, false}, {-96.0f, 30.0f, 0.375f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minDb) + " " + std::to_string(c.maxDb) + " " + std::to_string(c.stepDb));
        Topology::reset();
        endpointWithAdapter(usb, {partSpec(c.minDb, c.maxDb, c.stepDb)});
        // Each row needs a new finder, since a finder keeps its result for a device and would
        // answer the next row from the old graph.
        CAudioMicBoost finder;
        EXPECT_EQ(finder.getVolumeLevel(usb) != nullptr, c.found);
    }
}

// Both decoys copy the boost's range, so only the kind of control, or the lack of one, can rule
// them out.
TEST_F(MicBoostTest, ParticularControlsAndPartsAreSkipped) {
    // A part with another control, a part with none, then the boost stage.
    TopologyPartSpec mute = kBoost;
    mute.control = IID_IAudioMute;
    TopologyPartSpec bare = kBoost;
    bare.hasControl = false;
    std::vector<int> parts = endpointWithAdapter(usb, {mute, bare, kBoost});
    CAudioMicBoost finder;
    ASSERT_TRUE(finder.setBoostLevel(usb, 20));
    EXPECT_EQ(Topology::setLevelCalls(parts[0]), 0u);
    EXPECT_EQ(Topology::setLevelCalls(parts[2]), 1u);
}

// The boost lies two connections away from the endpoint. A walk that did not remember the
// topologies it had met could go back and forth between endpoint and adapter without reaching it.
TEST_F(MicBoostTest, CyclicGraphIsWalkedOnceThroughEveryTopology) {
    // endpoint <-> adapter <-> second adapter (with the boost) <-> endpoint: every
    // topology leads back to one already met.
    int endpoint = Topology::addNode(usb);
    int adapter = Topology::addNode(usb);
    int second = Topology::addNode(usb);
    Topology::connect(endpoint, adapter);
    Topology::connect(adapter, endpoint);
    Topology::connect(adapter, second);
    Topology::connect(second, endpoint);
    Topology::setEndpointTopology(usb, endpoint);
    Topology::addPart(adapter, kVolume);
    int boost = Topology::addPart(second, kBoost);
    CAudioMicBoost finder;
    ASSERT_TRUE(finder.setBoostLevel(usb, 20));
    EXPECT_EQ(Topology::setLevelCalls(boost), 1u);
}

// No part qualifies, so the walk can end only because every topology has been met, not because a
// boost stopped it.
TEST_F(MicBoostTest, CycleWithoutBoostEndsWithNothingFound) {
    int endpoint = Topology::addNode(usb);
    int adapter = Topology::addNode(usb);
    Topology::connect(endpoint, adapter);
    Topology::connect(adapter, endpoint);
    Topology::setEndpointTopology(usb, endpoint);
    Topology::addPart(adapter, kVolume);
    CAudioMicBoost finder;
    int minDb = 0, maxDb = 0, stepDb = 0;
    EXPECT_FALSE(finder.getBoostRange(usb, &minDb, &maxDb, &stepDb));
    int dB = 0;
    EXPECT_FALSE(finder.getBoostLevel(usb, &dB));
    EXPECT_FALSE(finder.setBoostLevel(usb, 10));
    // A failed search is not repeated for the same device.
    EXPECT_EQ(Faults::calls("IMMDeviceEnumerator::EnumAudioEndpoints"), 1u);
}

TEST_F(MicBoostTest, GetAndSetLevelInDecibels) {
    std::vector<int> parts = endpointWithAdapter(usb, {kVolume, partSpec(0.0f, 30.0f, 10.0f, 12.7f)});
    CAudioMicBoost finder;
    int dB = -1;
    ASSERT_TRUE(finder.getBoostLevel(usb, &dB));
    // Levels are truncated like ranges: 12.7 is reported as 12.
    EXPECT_EQ(dB, 12);
    ASSERT_TRUE(finder.setBoostLevel(usb, 20));
    // A uniform set gives each channel the same value, and the simulated part has two channels.
    EXPECT_EQ(Topology::levels(parts[1]), (std::vector<float>{20.0f, 20.0f}));
    EXPECT_EQ(Topology::lastEventContext(parts[1]), IID_IAudioVolumeLevel);
    EXPECT_EQ(Topology::setLevelCalls(parts[0]), 0u);
    // The read goes to the control again; an answer kept from the first call would still be 12.
    ASSERT_TRUE(finder.getBoostLevel(usb, &dB));
    EXPECT_EQ(dB, 20);
}

// The result says only whether a boost control was found. Once there is one, failing level calls
// still give true, so a caller cannot tell a reported 0 from a failed read.
TEST_F(MicBoostTest, LevelCallFailuresAreNotReported) {
    endpointWithAdapter(usb, {kBoost});
    CAudioMicBoost finder;
    // The search has to be over before the faults go in, because it calls GetLevelRange itself to
    // judge the parts and would find nothing.
    ASSERT_NE(finder.getVolumeLevel(usb), nullptr);
    for (const char* call : {"IAudioVolumeLevel::GetLevelRange", "IAudioVolumeLevel::GetLevel",
                             "IAudioVolumeLevel::SetLevelUniform"}) {
        kivsim::FaultRule r;
        r.call = call;
        r.count = kivsim::FaultRule::kForever;
        Faults::add(r);
    }
    int minDb = -1, maxDb = -1, stepDb = -1, dB = -1;
    EXPECT_TRUE(finder.getBoostRange(usb, &minDb, &maxDb, &stepDb));
    // The outputs are written even though the call failed: each goes from -1 to 0, while untouched
    // ones would add up to -3.
    EXPECT_EQ(minDb + maxDb + stepDb, 0);
    EXPECT_TRUE(finder.getBoostLevel(usb, &dB));
    EXPECT_EQ(dB, 0);
    EXPECT_TRUE(finder.setBoostLevel(usb, 20));
}

TEST_F(MicBoostTest, NullOutputsAreRefused) {
    endpointWithAdapter(usb, {kBoost});
    CAudioMicBoost finder;
    int v = 0;
    // One null among the three outputs is enough to refuse the call, although a boost exists.
    EXPECT_FALSE(finder.getBoostRange(usb, nullptr, &v, &v));
    EXPECT_FALSE(finder.getBoostLevel(usb, nullptr));
}

TEST_F(MicBoostTest, OneSearchPerDeviceAndANewWorkerForAnotherDevice) {
    endpointWithAdapter(usb, {kBoost});
    GUID builtIn = Devices::defaultDevice(kivsim::Flow::Capture);
    std::vector<int> builtInParts = endpointWithAdapter(builtIn, {kBoost});
    CAudioMicBoost finder;
    // The pointer is lent: the finder keeps the reference, and the control goes when the finder
    // turns to another device or is destroyed. It must not be used after the request for builtIn
    // below.
    IAudioVolumeLevel* first = finder.getVolumeLevel(usb);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(finder.getVolumeLevel(usb), first);
    EXPECT_EQ(Faults::calls("IMMDeviceEnumerator::EnumAudioEndpoints"), 1u);

    // Another device: the old worker (and its control) go, the search is for the new device.
    ASSERT_TRUE(finder.setBoostLevel(builtIn, 10));
    EXPECT_EQ(Topology::setLevelCalls(builtInParts[0]), 1u);
    EXPECT_EQ(Faults::calls("IMMDeviceEnumerator::EnumAudioEndpoints"), 2u);
    EXPECT_TRUE(finder.workerRunning());
}

TEST_F(MicBoostTest, DeviceWithoutTopologyOrUnknownDeviceFindsNothing) {
    CAudioMicBoost finder;
    EXPECT_EQ(finder.getVolumeLevel(usb), nullptr);  // Activate gives no topology
    GUID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    // No endpoint carries this GUID, so the search runs out of endpoints and gives null, the same
    // answer as for a device without a topology.
    EXPECT_EQ(finder.getVolumeLevel(unknown), nullptr);
}

TEST_F(MicBoostTest, FinderThatNeverSearchedStartsNothing) {
    { CAudioMicBoost finder; EXPECT_FALSE(finder.workerRunning()); }
    // Neither constructor nor destructor touches Core Audio; the worker and the enumerator come
    // with the first request.
    EXPECT_EQ(Faults::calls("CoCreateInstance"), 0u);
}

TEST_F(MicBoostTest, DestroyingAFinderEndsItsWaitingWorkerAndReleasesTheControl) {
    endpointWithAdapter(usb, {kBoost});
    {
        CAudioMicBoost finder;
        ASSERT_NE(finder.getVolumeLevel(usb), nullptr);
        // Shows that the control is really held while the finder lives. Without this check, a
        // worker that let go too early would pass TearDown as well.
        EXPECT_GT(kivsim::Com::liveObjects(), objectsBefore);
    }
    // TearDown: every object released, the worker left COM uninitialised.
}

TEST_F(MicBoostTest, FinderUsedFromThreadsInTurn) {
    endpointWithAdapter(usb, {kBoost});
    CAudioMicBoost finder;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // Each caller thread is joined before the next one starts, so the calls never overlap. The
        // levels set are 0, 10, 20 and, for i = 3, again 0, which is what the final read expects.
        std::thread caller([&] { ok = finder.setBoostLevel(usb, 10 * (i % 3)); });
        caller.join();
        EXPECT_TRUE(ok);
    }
    int dB = -1;
    ASSERT_TRUE(finder.getBoostLevel(usb, &dB));
    EXPECT_EQ(dB, 0);
}

// Every call of the search failing: from the first call on (always), or only the first one.
TEST_F(MicBoostTest, FailuresOfEachCallOfTheSearch) {
    // The flag depends on whether another candidate follows the failed call. One failing Item,
    // OpenPropertyStore or GetValue costs only the built-in microphone, and the search goes on to
    // usb. Enumeration, the device's Activate and the steps along the connector have no second
    // candidate, so a single failure leaves nothing to find.
    struct Case {
        const char* call;
        bool foundWhenOnlyFirstFails;
    } cases[] = {
        {"CoCreateInstance", false},
        {"IMMDeviceEnumerator::EnumAudioEndpoints", false},
        {"IMMDeviceCollection::Item", true},  // the first endpoint is the built-in microphone
        {"IMMDevice::OpenPropertyStore", true},
        {"IPropertyStore::GetValue", true},
        {"IMMDevice::Activate", false},
        {"IDeviceTopology::GetConnectorCount", false},
        {"IDeviceTopology::GetConnector", false},
        {"IDeviceTopology::GetSubunitCount", true},  // the endpoint's own (it has none)
        {"IDeviceTopology::GetSubunit", true},       // the volume part is skipped
        {"ISubunit::QueryInterface", true},
        {"IPart::GetControlInterfaceCount", true},
        {"IPart::GetControlInterface", true},
        {"IControlInterface::GetIID", true},
        {"IPart::Activate", true},
        {"IAudioVolumeLevel::GetLevelRange", true},
        {"IConnector::GetConnectedTo", false},
        {"IConnector::QueryInterface", false},
        {"IPart::GetTopologyObject", false},
    };
    for (bool always : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.call) + (always ? " always" : " once"));
            Topology::reset();
            // The volume part goes first so that a single failure of a part call falls on it and
            // leaves the boost after it reachable.
            endpointWithAdapter(usb, {kVolume, kBoost});
            Faults::clear();
            kivsim::FaultRule r;
            r.call = c.call;
            r.result = E_OUTOFMEMORY;
            r.count = always ? kivsim::FaultRule::kForever : 1;
            int id = Faults::add(r);
            {
                CAudioMicBoost finder;
                int minDb = -1, maxDb = -1, stepDb = -1;
                bool found = finder.getBoostRange(usb, &minDb, &maxDb, &stepDb);
                // Guards the row itself: if the search never made the named call, the fault would
                // not fire and the row would prove nothing.
                EXPECT_GE(Faults::fired(id), 1u);
                EXPECT_EQ(found, !always && c.foundWhenOnlyFirstFails);
                if (found) {
                    EXPECT_EQ(maxDb, 30);
                }
            }
            // Checked in every row, after the inner block has destroyed the finder, so a leak is
            // reported under the name of the call that caused it.
            EXPECT_EQ(kivsim::Com::liveObjects(), objectsBefore);
            EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        }
    }
}

TEST_F(MicBoostTest, EndpointWithoutAGuidTextIsPassedOver) {
    // GetValue succeeds with an empty value: on the built-in microphone (first)
    // the search goes on to the next endpoint; on the device itself it finds nothing.
    endpointWithAdapter(usb, {kBoost});
    GUID builtIn = Devices::defaultDevice(kivsim::Flow::Capture);
    for (GUID emptyOn : {builtIn, usb}) {
        Faults::clear();
        kivsim::FaultRule r;
        r.call = "IPropertyStore::GetValue";
        // The call reports success but delivers no text, so a test of the result code alone would
        // not notice it.
        r.result = S_OK;
        r.device = emptyOn;
        r.count = kivsim::FaultRule::kForever;
        Faults::add(r);
        CAudioMicBoost finder;
        EXPECT_EQ(finder.getVolumeLevel(usb) != nullptr, emptyOn == builtIn);
    }
}

TEST_F(MicBoostTest, WorkerHasItsOwnApartmentWhateverTheCallersModel) {
    endpointWithAdapter(usb, {kBoost});
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        CAudioMicBoost finder;
        EXPECT_NE(finder.getVolumeLevel(usb), nullptr);
    }
    // Still 1, the initialisation made by the test itself: searching and destroying the finder
    // neither add to the caller's count nor take from it.
    EXPECT_EQ(kivsim::Com::threadState().count, 1);
    CoUninitialize();
}

TEST_F(MicBoostTest, UnconnectedConnectorEndsTheWalkOfItsTopology) {
    // The endpoint's first connector leads nowhere: its other connectors are not followed.
    int endpoint = Topology::addNode(usb);
    int adapter = Topology::addNode(usb);
    // Added before the connection to the adapter, so this unconnected one is the first connector
    // the walk meets.
    Topology::addConnector(endpoint);
    Topology::connect(endpoint, adapter);
    Topology::setEndpointTopology(usb, endpoint);
    Topology::addPart(adapter, kBoost);
    CAudioMicBoost finder;
    EXPECT_EQ(finder.getVolumeLevel(usb), nullptr);
    // A single call shows that the walk gave up at the first connector; following the second would
    // have led to the boost.
    EXPECT_EQ(Faults::calls("IConnector::GetConnectedTo"), 1u);
}

}  // namespace
