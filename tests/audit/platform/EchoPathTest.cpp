// The echo path of the virtual sound system: a microphone hears what the
// speakers played, delayed, scaled and filtered by an impulse response, plus
// its own near-end source. Echo cancellation is measured end to end over this
// path, so every tap has to land on its sample.
#include <cstring>
#include <vector>

#include "platform/ds_helpers.h"

namespace {

using kivtest::pcm;

class EchoPathTest : public kivtest::SimTest {};

TEST_F(EchoPathTest, ImpulseResponseTapsAndNearEndAddUp) {
    struct Case {
        const char* name;
        std::vector<double> impulse;
        // (sample offset after the direct echo, expected echo value)
        std::vector<std::pair<int, int>> taps;
    } cases[] = {
        {"no impulse response: the delayed, scaled signal", {}, {{0, 10000}}},
        {"taps at 0, 2 and 3 samples", {1.0, 0.0, -0.5, 0.25}, {{0, 10000}, {2, -5000}, {3, 2500}}},
        {"a pure delay of five samples", {0, 0, 0, 0, 0, 1.0}, {{5, 10000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::Devices::reset();
        kivsim::EchoPath path;
        path.delayMs = 50;
        path.gain = 0.5;
        path.impulse = c.impulse;
        path.nearEnd = kivsim::makeCountingSource(0);  // near-end sample k is k
        const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        ASSERT_TRUE(kivsim::Devices::setSource(mic, kivsim::makeEchoSource(path)));

        CComPtr<IDirectSound8> ds;
        CComPtr<IDirectSoundBuffer> buf;
        ASSERT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DS_OK);
        ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX f = pcm(24000, 1);
        DSBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME;
        d.dwBufferBytes = 16384;
        d.lpwfxFormat = &f;
        ASSERT_EQ(ds->CreateSoundBuffer(&d, &buf, nullptr), DS_OK);
        std::vector<int16_t> click(8192, 0);
        click[2400] = 20000;  // passed by the play cursor at 100 ms
        void *p1, *p2;
        DWORD n1, n2;
        ASSERT_EQ(buf->Lock(0, 16384, &p1, &n1, &p2, &n2, 0), DS_OK);
        std::memcpy(p1, click.data(), n1);
        ASSERT_EQ(buf->Unlock(p1, n1, p2, n2), DS_OK);

        CComPtr<IDirectSoundCapture8> cap;
        CComPtr<IDirectSoundCaptureBuffer> cbuf;
        ASSERT_EQ(DirectSoundCaptureCreate8(nullptr, &cap, nullptr), DS_OK);
        DSCBUFFERDESC cd{};
        cd.dwSize = sizeof(cd);
        cd.dwBufferBytes = 24000 * 2;
        cd.lpwfxFormat = &f;
        ASSERT_EQ(cap->CreateCaptureBuffer(&cd, &cbuf, nullptr), DS_OK);
        ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        ASSERT_EQ(cbuf->Start(DSCBSTART_LOOPING), DS_OK);
        kivsim::Clock::advance(300);

        ASSERT_EQ(cbuf->Lock(0, 14400, &p1, &n1, &p2, &n2, 0), DS_OK);
        ASSERT_EQ(n1, 14400u);
        const int16_t* s = static_cast<const int16_t*>(p1);
        std::vector<int> echo(7200);
        for (int i = 0; i < 7200; ++i) echo[i] = s[i] - static_cast<int16_t>(i);  // take the near end away
        cbuf->Unlock(p1, n1, p2, n2);

        // Passed by the play cursor at 100 ms, sounded one speaker latency
        // later, heard 50 ms after that and captured one microphone latency
        // later: the click's own sample or the next, as a capture sample
        // stands for the moment it was taken.
        const int lagSamples =
            24 * int(50 + kivsim::Devices::latencyMs(kivsim::Devices::defaultDevice(kivsim::Flow::Render)) +
                     kivsim::Devices::latencyMs(mic));
        int direct = -1;
        for (int i = 0; i < 7200 && direct < 0; ++i) {
            if (echo[i] != 0) direct = i - c.taps.front().first;
        }
        ASSERT_GE(direct, 2400 + lagSamples);
        ASSERT_LE(direct, 2400 + lagSamples + 1);
        std::vector<int> expected(7200, 0);
        for (const auto& t : c.taps) expected[direct + t.first] = t.second;
        for (int i = 0; i < 7200; ++i) {
            ASSERT_NEAR(echo[i], expected[i], 1) << "sample " << i;
        }
        cbuf->Stop();
        buf->Stop();
    }
}

}  // namespace
