// The microphone and speaker mixers over mixer layouts, volume scaling, mute,
// and the device manager's operations with their failure lines.
#include <climits>

#include "MixerFixture.h"
#include "device/AudioMixers.h"
#include "device/MixerOperations.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

using kivsim::MixerControl;
using kivsim::MixerLayout;
using kivsim::MixerLine;

const DWORD kVolume = MIXERCONTROL_CONTROLTYPE_VOLUME;
const DWORD kMute = MIXERCONTROL_CONTROLTYPE_MUTE;

MixerLine line(DWORD type, std::vector<MixerControl> controls, std::vector<MixerLine> sources = {},
               DWORD flags = MIXERLINE_LINEF_ACTIVE) {
    MixerLine l;
    l.componentType = type;
    l.controls = std::move(controls);
    l.sources = std::move(sources);
    l.flags = flags;
    return l;
}

MixerLine micSource(LONG volume = 100) {
    return line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, {MixerControl::volume(0, 1000, volume), MixerControl::mute()});
}

// Where the microphone mixer finds the recording volume: the (destination,
// source) whose volume control it reads, or none.
struct MicCase {
    const char* name;
    MixerLayout layout;
    int destination;  // -1: no control found
    int source;       // -1: the destination line itself
};

std::vector<MicCase> micCases() {
    const DWORD WAVEIN = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    const DWORD SPEAKERS = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    MixerLine lineIn = line(MIXERLINE_COMPONENTTYPE_SRC_LINE, {MixerControl::volume(0, 1000, 300)});
    MixerLine cd = line(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, {MixerControl::volume(0, 1000, 300)});
    std::vector<MicCase> c;
    c.push_back({"single mux selects its only item", {{line(WAVEIN, {MixerControl::mux(1, 0)}, {micSource()})}}, 0, 0});
    // Items count from the end: item 0 of three selects source 2.
    c.push_back({"mux items count from the end",
                 {{line(WAVEIN, {MixerControl::mux(3, 0)}, {lineIn, cd, micSource()})}}, 0, 2});
    c.push_back({"mux item 2 of three selects source 0",
                 {{line(WAVEIN, {MixerControl::mux(3, 2)}, {micSource(), cd, lineIn})}}, 0, 0});
    c.push_back({"mux with no item set selects source 0",
                 {{line(WAVEIN, {MixerControl::mux(2, -1)}, {micSource(), cd})}}, 0, 0});
    c.push_back({"mux selecting an inactive source goes on to the next destination",
                 {{line(WAVEIN, {MixerControl::mux(1, 0)}, {line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                                                 {MixerControl::volume()}, {}, 0)}),
                   line(WAVEIN, {MixerControl::mux(1, 0)}, {micSource()})}},
                 1, 0});
    c.push_back({"several controls and a microphone source: the destination's own",
                 {{line(WAVEIN, {MixerControl::volume(0, 1000, 700), MixerControl::mute()}, {micSource()})}}, 0, -1});
    c.push_back({"one non-mux control and a line input: the destination's own",
                 {{line(WAVEIN, {MixerControl::volume(0, 1000, 700)}, {cd, lineIn})}}, 0, -1});
    c.push_back({"several controls, no microphone or line source: fails",
                 {{line(WAVEIN, {MixerControl::volume(), MixerControl::mute()}, {cd})}}, -1, 0});
    c.push_back({"destination without the control fails before later destinations",
                 {{line(WAVEIN, {MixerControl::mute(), MixerControl::mute()}, {micSource()}),
                   line(WAVEIN, {MixerControl::mux(1, 0)}, {micSource()})}},
                 -1, 0});
    c.push_back({"non-recording, disconnected and source-less destinations are skipped",
                 {{line(SPEAKERS, {MixerControl::volume(), MixerControl::mute()}, {micSource()}),
                   line(WAVEIN, {MixerControl::volume(), MixerControl::mute()}, {micSource()},
                        MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_DISCONNECTED),
                   line(WAVEIN, {MixerControl::volume(), MixerControl::mute()}, {}),
                   line(WAVEIN, {MixerControl::mux(1, 0)}, {micSource()})}},
                 3, 0});
    c.push_back({"no destination at all", {}, -1, 0});
    return c;
}

class Mixers : public MixerFixture {};

TEST_F(Mixers, MicrophoneFindsTheRecordingControlOfEachLayout) {
    for (MicCase& c : micCases()) {
        SetUp();
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kivsim::Mixers::setLayout(mic, c.layout));
        CAudioMicMixer m;
        ASSERT_TRUE(m.open(mic));  // opens also without a volume control
        EXPECT_EQ(m.hasVolumeControl(), c.destination >= 0);
        ASSERT_EQ(m.setVolume(50), c.destination >= 0);
        if (c.destination >= 0) {
            EXPECT_EQ(kivsim::Mixers::value(mic, c.destination, c.source, kVolume), 500);
            int percent = -1;
            EXPECT_TRUE(m.getVolume(&percent));
            EXPECT_EQ(percent, 50);
        }
        m.close();
        EXPECT_EQ(m.handle(), nullptr);
        TearDown();
    }
}

TEST_F(Mixers, MicrophoneSearchFailsWhenItsReadsFail) {
    // Reading the multiplexer's items fails: the search ends.
    {
        CAudioMicMixer m;
        ASSERT_TRUE(m.open(mic));
        fail("mixerGetControlDetailsW");
        MIXERCONTROLW c;
        EXPECT_FALSE(m.findControl(kVolume, c));
        m.close();
        kivsim::Faults::clear();
    }
    // The destination's controls cannot be read: the first usable microphone
    // source is used.
    MixerLine cd = line(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, {MixerControl::volume()});
    MixerLine deadMic = line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, {MixerControl::volume()}, {}, 0);
    kivsim::Mixers::setLayout(
        mic, {{line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {MixerControl::mux(1, 0)}, {cd, deadMic, micSource(250)})}});
    CAudioMicMixer m;
    ASSERT_TRUE(m.open(mic));
    fail("mixerGetLineControlsW", 0, 1);
    MIXERCONTROLW c;
    ASSERT_TRUE(m.findControl(kVolume, c));
    LONG v = 0;
    ASSERT_TRUE(getControlValue(m.handle(), c, v));
    EXPECT_EQ(v, 250);
    // More than 500 destinations is refused outright.
    m.close();
    MixerLayout many;
    many.destinations.assign(501, line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {MixerControl::mux(1, 0)}, {micSource()}));
    kivsim::Mixers::setLayout(mic, many);
    ASSERT_TRUE(m.open(mic));
    EXPECT_FALSE(m.hasVolumeControl());
    m.close();
}

TEST_F(Mixers, SpeakerUsesSpeakersElseAnActiveHeadphonesLine) {
    const DWORD SPEAKERS = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    const DWORD HEADPHONES = MIXERLINE_COMPONENTTYPE_DST_HEADPHONES;
    auto dst = [](DWORD type, DWORD flags = MIXERLINE_LINEF_ACTIVE) {
        return line(type, {MixerControl::volume(0, 1000), MixerControl::mute()}, {}, flags);
    };
    struct Case {
        const char* name;
        MixerLayout layout;
        int destination;
    } cases[] = {
        {"speakers", {{dst(HEADPHONES), dst(SPEAKERS)}}, 1},
        {"headphones only", {{dst(MIXERLINE_COMPONENTTYPE_DST_WAVEIN), dst(HEADPHONES)}}, 1},
        {"inactive speakers", {{dst(SPEAKERS, 0), dst(HEADPHONES)}}, 1},
        {"disconnected speakers, inactive headphones",
         {{dst(SPEAKERS, MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_DISCONNECTED), dst(HEADPHONES, 0)}}, -1},
        {"neither", {{dst(MIXERLINE_COMPONENTTYPE_DST_LINE)}}, -1},
    };
    for (Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        kivsim::Mixers::setLayout(spk, c.layout);
        CAudioSpeakerMixer m;
        ASSERT_TRUE(m.open(spk));
        EXPECT_EQ(m.setVolume(30), c.destination >= 0);
        EXPECT_EQ(m.setMute(true), c.destination >= 0);
        if (c.destination >= 0) {
            EXPECT_EQ(kivsim::Mixers::value(spk, c.destination, -1, kVolume), 300);
            EXPECT_EQ(kivsim::Mixers::value(spk, c.destination, -1, kMute), 1);
        }
        m.close();
        TearDown();
    }
}

TEST_F(Mixers, VolumeScalingBetweenPercentAndRawValues) {
    struct Case {
        LONG min, max;
        int percent;
        bool setOk;
        LONG raw;      // written
        int readBack;  // percent read afterwards
    } cases[] = {
        {0, 65535, 50, true, 32767, 50},
        {0, 65535, 33, true, 21626, 33},
        {0, 65535, 100, true, 65535, 100},
        {0, 65535, 0, true, 0, 0},
        {100, 200, 0, true, 100, 0},
        {100, 200, 75, true, 175, 75},
        // A range whose product with the percentage passes 2^32.
        {0, -1, 50, true, 0x7FFFFFFF, 50},
        // Outside 0..100 would land outside the control's range: refused.
        {0, 65535, 101, false, 1234, 2},
        {0, 65535, -1, false, 1234, 2},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " " << c.percent << "%");
        kivsim::Mixers::setLayout(
            spk, {{line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, {MixerControl::volume(c.min, c.max, 1234)})}});
        CAudioSpeakerMixer m;
        ASSERT_TRUE(m.open(spk));
        EXPECT_EQ(m.setVolume(c.percent), c.setOk);
        EXPECT_EQ(kivsim::Mixers::value(spk, 0, -1, kVolume), c.raw);
        int percent = -7;
        EXPECT_TRUE(m.getVolume(&percent));
        EXPECT_EQ(percent, c.readBack);
        m.close();
        TearDown();
    }
    EXPECT_EQ(volumeRawToPercent(0, 65535, 65535), 100);
    EXPECT_EQ(volumeRawToPercent(0, 65535, 32767), 50);

    // A mixer value outside the control's bounds reads as the bound it passed.
    struct Outside {
        LONG min, max, raw;
        int percent;
    } outside[] = {{100, 200, 50, 0}, {100, 200, 300, 100}, {0, 1, 5, 100}, {10, 11, 0, 0}, {0, 65535, -1, 100}};
    for (const Outside& o : outside) {
        SetUp();
        SCOPED_TRACE(testing::Message() << o.min << ".." << o.max << " raw " << o.raw);
        kivsim::Mixers::setLayout(
            spk, {{line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, {MixerControl::volume(o.min, o.max, o.raw)})}});
        CAudioSpeakerMixer m;
        ASSERT_TRUE(m.open(spk));
        int percent = -7;
        EXPECT_TRUE(m.getVolume(&percent));
        EXPECT_EQ(percent, o.percent);
        m.close();
        TearDown();
    }
}

TEST_F(Mixers, VolumeFailsWithoutAVolumeControlOrWithEqualBounds) {
    kivsim::Mixers::setLayout(mic, {{line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {MixerControl::mux(1, 0)},
                                          {line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, {MixerControl::mute()})})}});
    CAudioMicMixer m;
    ASSERT_TRUE(m.open(mic));
    int percent = -1;
    EXPECT_FALSE(m.setVolume(10));
    EXPECT_FALSE(m.getVolume(&percent));
    EXPECT_TRUE(m.setMute(true));  // mute does not depend on the volume control
    bool muted = false;
    EXPECT_TRUE(m.getMute(&muted));
    EXPECT_TRUE(muted);
    m.close();

    kivsim::Mixers::setLayout(mic, {{line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {MixerControl::mux(1, 0)},
                                          {line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                                {MixerControl::volume(5, 5, 5)})})}});
    ASSERT_TRUE(m.open(mic));
    EXPECT_TRUE(m.setVolume(0));
    EXPECT_FALSE(m.getVolume(&percent));
    EXPECT_EQ(percent, -1);
    EXPECT_FALSE(m.getMute(&muted));  // no mute control
    m.close();
}

TEST_F(Mixers, MuteRoundTripsOnBothMixersAndAnyNonZeroValueIsMuted) {
    CAudioMicMixer micMixer;
    CAudioSpeakerMixer spkMixer;
    ASSERT_TRUE(micMixer.open(mic));
    ASSERT_TRUE(spkMixer.open(spk));
    for (bool mute : {true, false, true}) {
        bool got = !mute;
        EXPECT_TRUE(micMixer.setMute(mute));
        EXPECT_EQ(kivsim::Mixers::value(mic, 0, 0, kMute), mute ? 1 : 0);
        EXPECT_TRUE(micMixer.getMute(&got));
        EXPECT_EQ(got, mute);
        EXPECT_TRUE(spkMixer.setMute(mute));
        EXPECT_EQ(kivsim::Mixers::value(spk, 0, -1, kMute), mute ? 1 : 0);
        EXPECT_TRUE(spkMixer.getMute(&got));
        EXPECT_EQ(got, mute);
    }
    kivsim::Mixers::setValue(spk, 0, -1, kMute, 7);
    bool got = false;
    EXPECT_TRUE(spkMixer.getMute(&got));
    EXPECT_TRUE(got);
    EXPECT_EQ(kivsim::Mixers::openHandles(), 2);
    // Opening again closes the previous handle first.
    ASSERT_TRUE(micMixer.open(mic));
    EXPECT_EQ(kivsim::Mixers::openHandles(), 2);
    micMixer.close();
    spkMixer.close();
}

// ---- the device manager's operations ----------------------------------------

struct Op {
    const char* name;
    bool capture;
    std::function<bool(const GUID&)> run;
    const char* failure;  // nullptr: fails without a line
    const char* closedFailure;  // the line when the mixer does not open
};

std::vector<Op> operations() {
    int percent = 0;
    return {
        {"getMicVolume", true, [=](const GUID& g) mutable { return MixerOperations::getMicVolume(g, &percent); },
         "get_mic_vol_failed", "get_mic_vol_failed"},
        {"setMicVolume", true, [](const GUID& g) { return MixerOperations::setMicVolume(g, 40); }, "set_mic_vol_failed",
         "set_mic_vol_failed"},
        {"getMicMute", true, [](const GUID& g) { return MixerOperations::getMicMute(g); }, "get_mic_mute_failed",
         nullptr},
        {"setMicMute", true, [](const GUID& g) { return MixerOperations::setMicMute(g, false); },
         "set_mic_mute_failed", "set_mic_mute_failed"},
        {"getSpeakerType", false,
         [=](const GUID& g) mutable { return MixerOperations::getSpeakerType(g, &percent); },
         nullptr /* type needs no mixer call */, "get_speaker_type_failed"},
        {"getSpeakerVolume", false,
         [=](const GUID& g) mutable { return MixerOperations::getSpeakerVolume(g, &percent); },
         "get_speaker_vol_failed", "get_speaker_vol_failed"},
        {"setSpeakerVolume", false, [](const GUID& g) { return MixerOperations::setSpeakerVolume(g, 40); },
         "set_speaker_vol_failed", "set_speaker_vol_failed"},
        {"getSpeakerMute", false, [](const GUID& g) { return MixerOperations::getSpeakerMute(g); },
         "get_speaker_mute_failed", nullptr},
        {"setSpeakerMute", false, [](const GUID& g) { return MixerOperations::setSpeakerMute(g, false); }, nullptr,
         nullptr},
    };
}

// Both devices muted, so that a mute getter that works answers true.
void muteBoth(const GUID& mic, const GUID& spk) {
    kivsim::Mixers::setValue(mic, 0, 0, kMute, 1);
    kivsim::Mixers::setValue(spk, 0, -1, kMute, 1);
}

std::string sid(const GUID& g) {
    std::wstring w = MixerOperations::deviceText(g);
    return "|sid=" + std::string(w.begin(), w.end());
}

TEST_F(Mixers, OperationsSucceedOnTheDeviceAndOnTheDefaultDevice) {
    for (const Op& op : operations()) {
        for (bool useDefault : {false, true}) {
            SetUp();
            SCOPED_TRACE(testing::Message() << op.name << (useDefault ? " default" : ""));
            GUID dev = op.capture ? mic : spk;
            muteBoth(mic, spk);
            Logger::Capture log;
            EXPECT_TRUE(op.run(useDefault ? GUID_NULL : dev));
            EXPECT_EQ(log.count("_failed"), 0u);
            TearDown();
        }
    }
    int percent = -1;
    uint64_t opened = kivsim::Mixers::handlesOpened();
    MixerOperations::setSpeakerVolume(GUID_NULL, 33);
    EXPECT_EQ(kivsim::Mixers::value(spk, 0, -1, kVolume), 21626);
    EXPECT_TRUE(MixerOperations::getSpeakerVolume(spk, &percent));
    EXPECT_EQ(percent, 33);
    MixerOperations::setMicMute(GUID_NULL, false);
    EXPECT_FALSE(MixerOperations::getMicMute(mic));
    MixerOperations::setMicMute(GUID_NULL, true);
    EXPECT_TRUE(MixerOperations::getMicMute(mic));
    EXPECT_TRUE(MixerOperations::canOpenCaptureMixer(mic));
    EXPECT_TRUE(MixerOperations::canOpenRenderMixer(GUID_NULL));
    EXPECT_FALSE(MixerOperations::canOpenRenderMixer(mic));
    EXPECT_EQ(kivsim::Mixers::handlesOpened() - opened, 8u);  // every mixer that opened, closed again
}

// Every winmm call an operation makes can fail: the operation answers false,
// writes its line (unless the table says it writes none) and leaves no mixer
// handle open (checked by the fixture).
TEST_F(Mixers, EveryFailingCallFailsTheOperationWithItsLine) {
    const char* calls[] = {"mixerGetID",        "mixerOpen",           "mixerGetDevCapsW",
                           "mixerGetLineInfoW", "mixerGetLineControlsW", "mixerGetControlDetailsW",
                           "mixerSetControlDetails", "IKsPropertySet::Get"};
    for (const Op& op : operations()) {
        for (const char* call : calls) {
            SetUp();
            int rule = fail(call);
            GUID dev = op.capture ? mic : spk;
            muteBoth(mic, spk);
            Logger::Capture log;
            bool ok = op.run(dev);
            bool used = kivsim::Faults::fired(rule) > 0;
            SCOPED_TRACE(testing::Message() << op.name << " with " << call << " failing");
            bool opens = std::string(call) != "mixerGetID" && std::string(call) != "mixerOpen" &&
                         std::string(call) != "IKsPropertySet::Get";
            // The speaker type needs nothing but an open mixer.
            bool needsMixerOnly = std::string(op.name) == "getSpeakerType";
            if (!used || (opens && needsMixerOnly)) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(log.count("_failed"), 0u);
                TearDown();
                continue;
            }
            EXPECT_FALSE(ok);
            const char* expected = opens ? op.failure : op.closedFailure;
            if (expected) {
                EXPECT_EQ(log.count(std::string(expected) + sid(dev)), 1u);
                for (const Logger::Line& l : log.lines())
                    if (l.text.find("_failed") != std::string::npos) {
                        EXPECT_EQ(l.level, 3);
                        EXPECT_EQ(l.tag, "VoiceDevice");
                    }
            } else {
                EXPECT_EQ(log.count("_failed"), 0u);
            }
            TearDown();
        }
    }
}

TEST_F(Mixers, ADeviceWhoseMixerDoesNotOpen) {
    GUID bare = addDevice(kivsim::Flow::Capture, L"No Mixer");
    kivsim::WaveDevice w;
    w.hasMixer = false;
    kivsim::Mixers::setWaveDevice(bare, w);
    Logger::Capture log;
    EXPECT_FALSE(MixerOperations::getMicMute(bare));
    EXPECT_EQ(log.count("_failed"), 0u);
    int percent = -1;
    EXPECT_FALSE(MixerOperations::getMicVolume(bare, &percent));
    EXPECT_EQ(log.count("get_mic_vol_failed" + sid(bare)), 1u);
    EXPECT_EQ(percent, -1);
    EXPECT_FALSE(MixerOperations::canOpenCaptureMixer(bare));
    // Out-of-range and missing arguments are failures with their line.
    EXPECT_FALSE(MixerOperations::setMicVolume(mic, 150));
    EXPECT_EQ(log.count("set_mic_vol_failed" + sid(mic)), 1u);
    EXPECT_FALSE(MixerOperations::getSpeakerVolume(spk, nullptr));
    EXPECT_FALSE(MixerOperations::getSpeakerType(spk, nullptr));
    EXPECT_EQ(log.count("get_speaker_vol_failed" + sid(spk)), 1u);
    EXPECT_EQ(log.count("get_speaker_type_failed" + sid(spk)), 1u);
}

}  // namespace
