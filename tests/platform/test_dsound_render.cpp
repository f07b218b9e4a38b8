// DirectSound render over the virtual render devices.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ds_helpers.h"

namespace {

using kivtest::pcm;

const DWORD kSecondaryFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
                              DSBCAPS_CTRLVOLUME | DSBCAPS_STATIC;

// Time at which a cursor started at 0 has passed `frames` frames.
int64_t passedAt(int64_t frames, int64_t rate) { return (frames * 1000000000 + rate - 1) / rate; }

class RenderTest : public kivtest::SimTest {
protected:
    void SetUp() override {
        kivtest::SimTest::SetUp();
        sink = std::make_shared<kivsim::MemorySink>();
        speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
        kivsim::Devices::setSink(speakers, sink);
    }
    void TearDown() override {
        buf.Release();
        ds.Release();
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        kivtest::SimTest::TearDown();
    }
    void open(const WAVEFORMATEX& fmt, DWORD bytes, DWORD flags = kSecondaryFlags) {
        buf.Release();
        ds.Release();
        ASSERT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DS_OK);
        ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX f = fmt;
        DSBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwFlags = flags;
        d.dwBufferBytes = bytes;
        d.lpwfxFormat = &f;
        ASSERT_EQ(ds->CreateSoundBuffer(&d, &buf, nullptr), DS_OK);
    }
    void write(DWORD offset, const void* data, DWORD bytes) {
        void *p1, *p2;
        DWORD n1, n2;
        ASSERT_EQ(buf->Lock(offset, bytes, &p1, &n1, &p2, &n2, 0), DS_OK);
        std::memcpy(p1, data, n1);
        if (p2) std::memcpy(p2, static_cast<const BYTE*>(data) + n1, n2);
        ASSERT_EQ(buf->Unlock(p1, n1, p2, n2), DS_OK);
    }
    std::pair<DWORD, DWORD> cursors() {
        DWORD p = 0, w = 0;
        EXPECT_EQ(buf->GetCurrentPosition(&p, &w), DS_OK);
        return {p, w};
    }

    std::shared_ptr<kivsim::MemorySink> sink;
    GUID speakers;
    CComPtr<IDirectSound8> ds;
    CComPtr<IDirectSoundBuffer> buf;
};

TEST_F(RenderTest, OpeningFollowsPriorityAndFormatRules) {
    ASSERT_EQ(DirectSoundCreate8(&DSDEVID_DefaultPlayback, &ds, nullptr), DS_OK);
    EXPECT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DSERR_INVALIDPARAM);
    EXPECT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), 9), DSERR_INVALIDPARAM);

    DSBUFFERDESC pd{};
    pd.dwSize = DSBUFFERDESC_SIZE_WIN32;
    pd.dwFlags = DSBCAPS_PRIMARYBUFFER;
    CComPtr<IDirectSoundBuffer> primary;
    ASSERT_EQ(ds->CreateSoundBuffer(&pd, &primary, nullptr), DS_OK);
    WAVEFORMATEX f = pcm(24000, 1);
    ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_NORMAL), DS_OK);
    EXPECT_EQ(primary->SetFormat(&f), DSERR_PRIOLEVELNEEDED);
    ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
    WAVEFORMATEX three = pcm(24000, 3);
    EXPECT_EQ(primary->SetFormat(&three), DSERR_BADFORMAT);
    EXPECT_EQ(primary->SetFormat(&f), DS_OK);
    WAVEFORMATEX back{};
    EXPECT_EQ(primary->GetFormat(&back, sizeof(back), nullptr), DS_OK);
    EXPECT_EQ(back.nSamplesPerSec, 24000u);
    primary.Release();

    struct Case {
        const char* name;
        DWORD size, flags, bytes;
        WAVEFORMATEX* fmt;
        HRESULT expected;
    };
    WAVEFORMATEX good = pcm(24000, 1);
    Case cases[] = {
        {"secondary", sizeof(DSBUFFERDESC), kSecondaryFlags, 16384, &good, DS_OK},
        {"32-bit size", DSBUFFERDESC_SIZE_WIN32, kSecondaryFlags, 16384, &good, DS_OK},
        {"primary with bytes", sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER, 16384, nullptr, DSERR_INVALIDPARAM},
        {"primary with format", sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER, 0, &good, DSERR_INVALIDPARAM},
        {"no format", sizeof(DSBUFFERDESC), kSecondaryFlags, 16384, nullptr, DSERR_INVALIDPARAM},
        {"bad format", sizeof(DSBUFFERDESC), kSecondaryFlags, 16384, &three, DSERR_BADFORMAT},
        {"too small", sizeof(DSBUFFERDESC), kSecondaryFlags, 2, &good, DSERR_INVALIDPARAM},
        {"partial frame", sizeof(DSBUFFERDESC), kSecondaryFlags, 16383, &good, DSERR_INVALIDPARAM},
        {"odd size field", 12, kSecondaryFlags, 16384, &good, DSERR_INVALIDPARAM},
    };
    for (const Case& c : cases) {
        DSBUFFERDESC d{};
        d.dwSize = c.size;
        d.dwFlags = c.flags;
        d.dwBufferBytes = c.bytes;
        d.lpwfxFormat = c.fmt;
        IDirectSoundBuffer* b = nullptr;
        EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), c.expected) << c.name;
        if (b) b->Release();
    }

    GUID busy = kivsim::Devices::add(kivsim::DeviceInfo());
    kivsim::Devices::setBusy(busy, true);
    const GUID unknown = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    IDirectSound8* other = nullptr;
    EXPECT_EQ(DirectSoundCreate8(&busy, &other, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(DirectSoundCreate8(&unknown, &other, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(DirectSoundCreate8(&DSDEVID_DefaultCapture, &other, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(other, nullptr);
}

TEST_F(RenderTest, VolumeIsCheckedAndNeedsItsControl) {
    open(pcm(24000, 1), 16384);
    LONG v = 1;
    EXPECT_EQ(buf->GetVolume(&v), DS_OK);
    EXPECT_EQ(v, 0) << "a new buffer plays at full volume";
    const struct {
        LONG set;
        HRESULT expected;
    } cases[] = {{-10001, DSERR_INVALIDPARAM}, {-10000, DS_OK}, {-2500, DS_OK}, {0, DS_OK}, {1, DSERR_INVALIDPARAM}};
    LONG last = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(buf->SetVolume(c.set), c.expected) << c.set;
        if (c.expected == DS_OK) last = c.set;
        buf->GetVolume(&v);
        EXPECT_EQ(v, last);
    }
    buf.Release();
    open(pcm(24000, 1), 16384, DSBCAPS_GETCURRENTPOSITION2);
    EXPECT_EQ(buf->SetVolume(-100), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(buf->GetVolume(&v), DSERR_CONTROLUNAVAIL);
    IDirectSoundNotify* n = nullptr;
    EXPECT_EQ(buf->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), E_NOINTERFACE)
        << "no notifications without their flag";
}

TEST_F(RenderTest, PlayAndWriteCursorsAdvanceAtTheByteRate) {
    kivsim::DeviceInfo lead30;
    lead30.writeLeadMs = 30;
    GUID slow = kivsim::Devices::add(lead30);
    for (bool defaultLead : {true, false}) {
        SCOPED_TRACE(defaultLead ? "10 ms lead" : "30 ms lead");
        buf.Release();
        ds.Release();
        kivsim::Devices::setDefault(kivsim::Flow::Render, defaultLead ? speakers : slow);
        kivsim::Clock::useSimulated();
        open(pcm(24000, 1), 16384);
        const DWORD lead = defaultLead ? 480 : 1440;
        EXPECT_EQ(cursors(), std::make_pair(0u, 0u)) << "stopped: both at the start";
        ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        kivsim::Clock::advance(10);
        EXPECT_EQ(cursors(), std::make_pair(480u, 480u + lead));
        kivsim::Clock::advance(5);
        EXPECT_EQ(cursors(), std::make_pair(480u, 480u + lead)) << "the cursor moves in 10 ms steps";
        kivsim::Clock::advance(326);  // 341 ms: the step at 340 ms, 8160 frames
        EXPECT_EQ(cursors(), std::make_pair(16320u, (16320u + lead) % 16384u));
        kivsim::Clock::advance(9);  // 350 ms: 8400 frames, wrapped once
        EXPECT_EQ(cursors().first, (8400u * 2) % 16384u);
        DWORD status = 0;
        buf->GetStatus(&status);
        EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);

        ASSERT_EQ(buf->SetCurrentPosition(1001), DS_OK);  // rounded down to a frame
        EXPECT_EQ(cursors().first, 1000u);
        kivsim::Clock::advance(5);
        EXPECT_EQ(cursors().first, 1000u) << "steps count from the new position";
        kivsim::Clock::advance(5);
        EXPECT_EQ(cursors().first, 1480u);
        EXPECT_EQ(buf->SetCurrentPosition(16384), DSERR_INVALIDPARAM);
        ASSERT_EQ(buf->Stop(), DS_OK);
        kivsim::Clock::advance(50);
        EXPECT_EQ(cursors(), std::make_pair(1480u, 1480u));
        buf->GetStatus(&status);
        EXPECT_EQ(status, 0u);
    }
}

TEST_F(RenderTest, SegmentNotificationsFireAtEachSegmentEnd) {
    kivsim::DeviceInfo smooth;
    smooth.cursorStepMs = 0;
    const GUID smoothDevice = kivsim::Devices::add(smooth);
    for (uint32_t stepMs : {10u, 0u}) {
        SCOPED_TRACE(stepMs ? "10 ms cursor steps" : "cursor moving every frame");
        buf.Release();
        ds.Release();
        kivsim::Devices::setDefault(kivsim::Flow::Render, stepMs ? speakers : smoothDevice);
        kivsim::Clock::useSimulated();
        open(pcm(24000, 1), 16384);
        std::vector<HANDLE> ev;
        std::vector<DSBPOSITIONNOTIFY> pos;
        for (DWORD i = 0; i < 17; ++i) {
            ev.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
            pos.push_back({i < 16 ? (i + 1) * 16384 / 16 - 1 : DSBPN_OFFSETSTOP, ev.back()});
        }
        CComPtr<IDirectSoundNotify> notify;
        ASSERT_EQ(buf.QueryInterface(IID_IDirectSoundNotify, &notify), DS_OK);
        ASSERT_EQ(notify->SetNotificationPositions(17, pos.data()), DS_OK);
        ASSERT_EQ(buf->SetCurrentPosition(0), DS_OK);
        ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        EXPECT_EQ(notify->SetNotificationPositions(17, pos.data()), DSERR_INVALIDCALL) << "while playing";

        // Segment i ends when the cursor has passed 512 * (i + 1) frames: at
        // the first 240-frame step that reaches it when the cursor steps.
        int64_t now = 0;
        for (int lap = 0; lap < 2; ++lap)
            for (int i = 0; i < 16; ++i) {
                const int64_t frames = 512LL * (lap * 16 + i + 1);
                int64_t due = stepMs ? (frames + 239) / 240 * 10000000 : passedAt(frames, 24000);
                kivsim::Clock::advanceNs(due - 1 - now);
                EXPECT_EQ(WaitForMultipleObjects(17, ev.data(), FALSE, 0), WAIT_TIMEOUT) << lap << "/" << i;
                kivsim::Clock::advanceNs(1);
                now = due;
                EXPECT_EQ(WaitForMultipleObjects(17, ev.data(), FALSE, 0), WAIT_OBJECT_0 + static_cast<DWORD>(i));
            }
        buf->Stop();
        EXPECT_EQ(WaitForMultipleObjects(17, ev.data(), FALSE, 0), WAIT_OBJECT_0 + 16);
        notify.Release();
        for (HANDLE h : ev) CloseHandle(h);
    }
}

TEST_F(RenderTest, SinkGetsEveryPlayedByteWithItsTimeAndSeesStalePlayback) {
    open(pcm(24000, 1), 16384);
    std::vector<int16_t> pattern(8192);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<int16_t>(i * 3 + 1);
    write(0, pattern.data(), 16384);
    kivsim::Clock::advance(7);  // the cursor starts when Play is called
    ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    kivsim::Clock::advance(300);
    // Taken up to the write cursor: 300 ms played plus the 10 ms lead.
    std::vector<BYTE> got = sink->bytes();
    ASSERT_EQ(got.size(), 7440u * 2);
    EXPECT_EQ(std::memcmp(got.data(), pattern.data(), got.size()), 0);
    for (size_t frame : {size_t(0), size_t(1), size_t(2399), size_t(7199)})
        EXPECT_EQ(sink->timeOfByte(frame * 2), 7000000 + passedAt(static_cast<int64_t>(frame) + 1, 24000)) << frame;
    EXPECT_EQ(sink->timeOfByte(got.size()), -1);
    EXPECT_EQ(sink->staleBytes(), 0u);

    // The second lap plays the same bytes again without new writes: stale,
    // except the region written again in between.
    write(0, pattern.data(), 2000);
    kivsim::Clock::advance(400);
    got = sink->bytes();
    std::vector<uint8_t> stale = sink->staleFlags();
    ASSERT_GT(got.size(), 16384u + 4000u);
    EXPECT_EQ(stale[16384], 0);
    EXPECT_EQ(stale[16384 + 1999], 0);
    EXPECT_EQ(stale[16384 + 2000], 1);
    EXPECT_EQ(std::memcmp(got.data() + 16384, pattern.data(), 4000), 0);
    kivsim::DeviceStats st = kivsim::Devices::stats(speakers);
    EXPECT_EQ(st.bytesPlayed, got.size());
    EXPECT_EQ(st.staleBytesPlayed, sink->staleBytes());
    EXPECT_EQ(st.liveBuffers, 1);
}

TEST_F(RenderTest, WritesBetweenTheCursorsComeTooLate) {
    open(pcm(24000, 1), 16384);
    std::vector<int16_t> ones(8192, 1);
    write(0, ones.data(), 16384);
    ASSERT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(sink->size(), 480u) << "Play takes the write lead at once";
    kivsim::Clock::advance(100);
    const auto c = cursors();
    ASSERT_EQ(c, std::make_pair(4800u, 5280u));

    // Rewrite [play, write + 960) with twos: the first 480 bytes are taken already.
    std::vector<int16_t> twos(720, 2);
    write(c.first, twos.data(), 1440);
    kivsim::DeviceStats st = kivsim::Devices::stats(speakers);
    EXPECT_EQ(st.lateBytesWritten, 480u);
    kivsim::Clock::advance(100);
    const std::vector<BYTE> got = sink->bytes();
    const int16_t* s = reinterpret_cast<const int16_t*>(got.data());
    ASSERT_GT(got.size(), 6240u);
    EXPECT_EQ(s[2400], 1) << "taken before the late write";
    EXPECT_EQ(s[2639], 1);
    EXPECT_EQ(s[2640], 2) << "written in time";
    EXPECT_EQ(s[3119], 2);
    EXPECT_EQ(sink->staleBytes(), 0u);

    // Next lap: the late bytes count as not written, the rest of the lap too.
    kivsim::Clock::advance(300);
    const std::vector<uint8_t> stale = sink->staleFlags();
    ASSERT_GT(stale.size(), 16384u + 6240u);
    EXPECT_EQ(stale[16384 + 4800], 1);
    EXPECT_EQ(stale[16384 + 5279], 1);
    EXPECT_EQ(stale[16384 + 5280], 1) << "passed once since its write";
    EXPECT_EQ(kivsim::Devices::stats(speakers).lateBytesWritten, 480u);
}

TEST_F(RenderTest, LostBufferFailsUntilRestoredAndPlaysSilence) {
    open(pcm(24000, 1), 16384);
    std::vector<int16_t> loud(8192, 1000);
    write(0, loud.data(), 16384);
    buf->Play(0, 0, DSBPLAY_LOOPING);
    kivsim::Clock::advance(50);
    ASSERT_TRUE(kivsim::Devices::loseBuffers(speakers, 2));
    DWORD status = 0;
    buf->GetStatus(&status);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING | DSBSTATUS_BUFFERLOST);
    void *p1, *p2;
    DWORD n1, n2;
    EXPECT_EQ(buf->Lock(0, 100, &p1, &n1, &p2, &n2, 0), DSERR_BUFFERLOST);
    EXPECT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DSERR_BUFFERLOST);
    kivsim::Clock::advance(50);
    EXPECT_EQ(buf->Restore(), DSERR_BUFFERLOST);
    EXPECT_EQ(buf->Restore(), DSERR_BUFFERLOST);
    EXPECT_EQ(buf->Restore(), DS_OK);
    buf->GetStatus(&status);
    EXPECT_EQ(status & DSBSTATUS_BUFFERLOST, 0u);
    EXPECT_EQ(buf->Lock(0, 100, &p1, &n1, &p2, &n2, 0), DS_OK);
    buf->Unlock(p1, n1, p2, n2);

    // Taken up to the write cursor, 10 ms ahead of the 50 + 50 ms played.
    std::vector<BYTE> got = sink->bytes();
    ASSERT_EQ(got.size(), 2640u * 2);
    const int16_t* s = reinterpret_cast<const int16_t*>(got.data());
    EXPECT_EQ(s[1439], 1000) << "before the loss";
    EXPECT_EQ(s[1440], 0) << "while lost";
    EXPECT_EQ(s[2639], 0);
    EXPECT_EQ(kivsim::Devices::stats(speakers).lostBytesPlayed, 2400u);
}

TEST_F(RenderTest, RemovedDeviceStopsItsStreams) {
    open(pcm(24000, 1), 16384);
    HANDLE stop = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(kivtest::notifyAt(buf, DSBPN_OFFSETSTOP, stop), DS_OK);
    buf->Play(0, 0, DSBPLAY_LOOPING);
    kivsim::Clock::advance(20);
    ASSERT_TRUE(kivsim::Devices::remove(speakers));
    EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);
    DWORD status;
    EXPECT_EQ(buf->GetStatus(&status), DSERR_NODRIVER);
    EXPECT_EQ(buf->Play(0, 0, DSBPLAY_LOOPING), DSERR_NODRIVER);
    EXPECT_EQ(sink->size(), 1440u) << "what the device took before the removal reached the sink";
    CloseHandle(stop);
}

TEST_F(RenderTest, LateWakeComesLate) {
    open(pcm(24000, 1), 16384);
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(kivtest::notifyAt(buf, 1023, ev), DS_OK);
    kivsim::Devices::delayWakes(speakers, 400, 1);
    buf->Play(0, 0, DSBPLAY_LOOPING);
    kivsim::Clock::advance(22);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    kivsim::Clock::advance(399);  // 421.33 ms: due at 21.33 + 400
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
}

TEST_F(RenderTest, EnumerationAndDefaultIds) {
    kivsim::DeviceInfo usb;
    usb.description = L"USB Speakers";
    usb.module = L"usbaudio.sys";
    GUID usbGuid = kivsim::Devices::add(usb);
    kivsim::DeviceInfo off;
    GUID offGuid = kivsim::Devices::add(off);
    kivsim::Devices::setState(offGuid, kivsim::kDeviceDisabled);

    struct Seen {
        std::vector<std::wstring> names;
        std::vector<GUID> guids;
        size_t stopAfter = 100;
    };
    auto cb = [](LPGUID g, LPCWSTR desc, LPCWSTR, LPVOID ctx) -> BOOL {
        Seen* s = static_cast<Seen*>(ctx);
        s->names.push_back(desc);
        s->guids.push_back(g ? *g : GUID_NULL);
        return s->names.size() < s->stopAfter;
    };
    Seen all;
    EXPECT_EQ(DirectSoundEnumerateW(cb, &all), DS_OK);
    ASSERT_EQ(all.names.size(), 3u);
    EXPECT_EQ(all.names[0], L"Primary Sound Driver");
    EXPECT_EQ(all.guids[0], GUID_NULL);
    EXPECT_EQ(all.guids[1], speakers);
    EXPECT_EQ(all.guids[2], usbGuid);
    EXPECT_EQ(all.names[2], L"USB Speakers");
    Seen two;
    two.stopAfter = 2;
    DirectSoundEnumerateW(cb, &two);
    EXPECT_EQ(two.names.size(), 2u) << "stops when the callback says so";

    GUID id = GUID_NULL;
    EXPECT_EQ(GetDeviceID(&DSDEVID_DefaultPlayback, &id), DS_OK);
    EXPECT_EQ(id, speakers);
    EXPECT_EQ(GetDeviceID(&DSDEVID_DefaultCapture, &id), DS_OK);
    EXPECT_EQ(id, kivsim::Devices::defaultDevice(kivsim::Flow::Capture));
    kivsim::Devices::setDefault(kivsim::Flow::Render, GUID_NULL);
    id = usbGuid;
    EXPECT_EQ(GetDeviceID(&DSDEVID_DefaultPlayback, &id), DSERR_NODRIVER);
    EXPECT_EQ(id, usbGuid) << "untouched on failure";

    for (const GUID& g : {speakers, usbGuid}) kivsim::Devices::setState(g, kivsim::kDeviceUnplugged);
    Seen none;
    DirectSoundEnumerateW(cb, &none);
    EXPECT_TRUE(none.names.empty()) << "no active device: not even the primary entry";
    Seen mics;
    DirectSoundCaptureEnumerateW(cb, &mics);
    ASSERT_EQ(mics.names.size(), 2u);
    EXPECT_EQ(mics.names[0], L"Primary Sound Capture Driver");
}

// A render thread keeps the buffer filled while a host thread turns the
// volume; the capture side hears the render output through an echo path,
// later by the speaker's and the microphone's latency: the default ones,
// none, and latencies set on each side.
TEST_F(RenderTest, EchoPathDelaysAndScalesWhatWasPlayed) {
    struct Case {
        const char* name;
        bool set;
        uint32_t speakerMs, micMs;
    } cases[] = {
        {"default device latencies", false, kivsim::kDefaultLatencyMs, kivsim::kDefaultLatencyMs},
        {"no latency", true, 0, 0},
        {"speaker 35 ms, microphone 15 ms", true, 35, 15},
    };
    GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    open(pcm(24000, 1), 16384);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buf->Stop();
        buf->SetCurrentPosition(0);
        if (c.set) {
            ASSERT_TRUE(kivsim::Devices::setLatency(speakers, c.speakerMs));
            ASSERT_TRUE(kivsim::Devices::setLatency(mic, c.micMs));
        }
        EXPECT_EQ(kivsim::Devices::latencyMs(speakers), c.speakerMs);
        EXPECT_EQ(kivsim::Devices::latencyMs(mic), c.micMs);
        kivsim::EchoPath path;
        path.delayMs = 50;
        path.gain = 0.5;
        kivsim::Devices::setSource(mic, kivsim::makeEchoSource(path));
        std::vector<int16_t> click(8192, 0);
        click[2400] = 20000;  // the play cursor passes frame 2400 at 100 ms
        write(0, click.data(), 16384);

        CComPtr<IDirectSoundCapture8> cap;
        CComPtr<IDirectSoundCaptureBuffer> cbuf;
        ASSERT_EQ(DirectSoundCaptureCreate8(nullptr, &cap, nullptr), DS_OK);
        WAVEFORMATEX f = pcm(24000, 1);
        DSCBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwBufferBytes = 24000 * 2;  // 1 s
        d.lpwfxFormat = &f;
        ASSERT_EQ(cap->CreateCaptureBuffer(&d, &cbuf, nullptr), DS_OK);
        buf->Play(0, 0, DSBPLAY_LOOPING);
        cbuf->Start(DSCBSTART_LOOPING);

        std::atomic<bool> stop{false};
        std::thread host([&] {
            // Volume calls from another thread while the stream runs.
            while (!stop) {
                LONG v;
                buf->SetVolume(0);
                buf->GetVolume(&v);
                std::this_thread::yield();
            }
        });
        kivsim::Clock::advance(300);
        stop = true;
        host.join();

        void *p1, *p2;
        DWORD n1, n2;
        ASSERT_EQ(cbuf->Lock(0, 14400, &p1, &n1, &p2, &n2, 0), DS_OK);
        const int16_t* s = static_cast<const int16_t*>(p1);
        int peakAt = -1, peak = 0;
        for (int i = 0; i < 7200; ++i)
            if (std::abs(s[i]) > peak) {
                peak = std::abs(s[i]);
                peakAt = i;
            }
        EXPECT_EQ(peak, 10000);
        EXPECT_NEAR(peakAt, 2400 + 24 * int(50 + c.speakerMs + c.micMs), 1)
            << "played at 100 ms, heard after the path and both latencies";
        cbuf->Unlock(p1, n1, p2, n2);
        cbuf->Stop();
    }
}

TEST_F(RenderTest, WavSinkOutputReadsBackAsAFileSource) {
    std::string path = ::testing::TempDir() + "kivsim_render.wav";
    {
        auto wav = std::make_shared<kivsim::WavFileSink>(path);
        kivsim::Devices::setSink(speakers, wav);
        open(pcm(16000, 1), 8192);
        std::vector<int16_t> ramp(4096);
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 4);
        write(0, ramp.data(), 8192);
        buf->Play(0, 0, 0);  // one shot: stops at the end
        kivsim::Clock::advance(400);
        DWORD status = 1;
        buf->GetStatus(&status);
        EXPECT_EQ(status, 0u);
        buf.Release();
        kivsim::Devices::setSink(speakers, nullptr);
        EXPECT_TRUE(wav->ok());
        wav->close();
    }
    auto src = kivsim::makeWavFileSource(path, false);
    ASSERT_TRUE(src);
    std::vector<int16_t> out(8200);
    src->fill(out.data(), 4100, 1, 16000, 0, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1000], 4000);
    EXPECT_EQ(out[4095], 16380);
    EXPECT_EQ(out[4096], 0) << "silence after the end";
    // Read at twice the rate: every other sample lies halfway between two.
    src->fill(out.data(), 4, 1, 32000, 2000, 0);
    EXPECT_EQ(out[0], 4000);
    EXPECT_EQ(out[1], 4002);
    EXPECT_FALSE(kivsim::makeWavFileSource(path + ".missing", false));
}

}  // namespace
