// DirectSound capture over the virtual capture devices.
#include <atomic>
#include <thread>
#include <vector>

#include "ds_helpers.h"

namespace {

using kivtest::pcm;

// Moves the simulated clock by hand and compares positions, buffer contents, events and error
// codes with exact expected values. The fixture opens a device and a buffer for tests that work on
// a single stream; others create their own to try bad arguments or to run a reader on a second
// thread. Teardown drops the buffer and the device, then expects no live COM object, so a leaked
// interface fails the test that leaked it. The usual format, 24000 Hz mono with 16 bits, takes 48
// bytes per millisecond: a 5760-byte buffer lasts 120 ms and a 10 ms driver chunk is 480 bytes.
class CaptureTest : public kivtest::SimTest {
protected:
    // Opens the default capture device and a buffer of `bytes` in `fmt`.
    void open(const WAVEFORMATEX& fmt, DWORD bytes, const GUID* device = nullptr) {
        ASSERT_EQ(DirectSoundCaptureCreate8(device, &dev, nullptr), DS_OK);
        // The descriptor takes a pointer to a non-const format, so the caller's const one is
        // copied first.
        WAVEFORMATEX f = fmt;
        DSCBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwBufferBytes = bytes;
        d.lpwfxFormat = &f;
        ASSERT_EQ(dev->CreateCaptureBuffer(&d, &buf, nullptr), DS_OK);
    }
    void TearDown() override {
        // Both holders must be empty before the live objects are counted, and the base class
        // resets the simulated devices only after that.
        buf.Release();
        dev.Release();
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        kivtest::SimTest::TearDown();
    }
    DWORD readPos() {
        // 0xDEAD is 57005, far beyond a 5760-byte buffer, so a call that succeeds without writing
        // the position shows up as a wrong value.
        DWORD r = 0xDEAD;
        EXPECT_EQ(buf->GetCurrentPosition(nullptr, &r), DS_OK);
        return r;
    }

    CComPtr<IDirectSoundCapture8> dev;
    CComPtr<IDirectSoundCaptureBuffer> buf;
};

TEST_F(CaptureTest, DeviceCreationFollowsTheRegistry) {
    kivsim::DeviceInfo info;
    info.flow = kivsim::Flow::Capture;
    // The same description is added three times; each add returns a GUID of its own, so the three
    // devices can be put into different states.
    GUID usb = kivsim::Devices::add(info);
    GUID unplugged = kivsim::Devices::add(info);
    kivsim::Devices::setState(unplugged, kivsim::kDeviceUnplugged);
    GUID busy = kivsim::Devices::add(info);
    kivsim::Devices::setBusy(busy, true);
    GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    struct Case {
        const char* name;
        const GUID* guid;
        HRESULT expected;
    } cases[] = {
        {"null: default", nullptr, DS_OK},
        {"GUID_NULL: default", &GUID_NULL, DS_OK},
        {"default capture id", &DSDEVID_DefaultCapture, DS_OK},
        {"own GUID", &usb, DS_OK},
        {"unknown", &unknown, DSERR_NODRIVER},
        {"render device", &speakers, DSERR_NODRIVER},
        {"unplugged", &unplugged, DSERR_NODRIVER},
        {"busy", &busy, DSERR_ALLOCATED},
    };
    for (const Case& c : cases) {
        // A made-up non-null value: a failing call has to replace it with null, which the second
        // check below verifies.
        IDirectSoundCapture8* d = reinterpret_cast<IDirectSoundCapture8*>(1);
        EXPECT_EQ(DirectSoundCaptureCreate8(c.guid, &d, nullptr), c.expected) << c.name;
        EXPECT_EQ(d != nullptr, c.expected == DS_OK) << c.name;
        if (d) d->Release();
    }
    IDirectSoundCapture8* d = nullptr;
    // Points at a local variable and not at a COM object, so aggregation has to be refused before
    // the pointer is used.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&d);
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &d, outer), DSERR_NOAGGREGATION);
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);

    kivsim::Devices::setDefault(kivsim::Flow::Capture, GUID_NULL);
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &d, nullptr), DSERR_NODRIVER) << "no default device";

    // The rule makes creation report DS_OK and still deliver null, which lets callers be tested
    // for checking the pointer as well as the result.
    kivsim::FaultRule r;
    r.call = "DirectSoundCaptureCreate8";
    r.result = DS_OK;
    r.nullObject = true;
    kivsim::Faults::add(r);
    d = reinterpret_cast<IDirectSoundCapture8*>(1);
    EXPECT_EQ(DirectSoundCaptureCreate8(&usb, &d, nullptr), DS_OK);
    EXPECT_EQ(d, nullptr) << "success without an object, on request";
}

TEST_F(CaptureTest, BufferDescriptionsAreChecked) {
    ASSERT_EQ(DirectSoundCaptureCreate8(nullptr, &dev, nullptr), DS_OK);
    WAVEFORMATEX good = pcm(24000, 1);
    // The correct values for this format are a block align of 2 and a byte rate of 48000. Each bad
    // copy changes one of them, so the refusal can be tied to that field.
    WAVEFORMATEX badAlign = good;
    badAlign.nBlockAlign = 4;
    WAVEFORMATEX badRate = good;
    badRate.nAvgBytesPerSec = 24000;
    // pcm() fills in consistent derived fields here (block align 6 for three channels, 4 for 32
    // bits), so these two are refused for the channel count and the sample width alone. The format
    // tag is still PCM, even for the 32-bit one.
    WAVEFORMATEX three = pcm(24000, 3);
    WAVEFORMATEX float32 = pcm(24000, 1, 32);
    // Size 28 is the descriptor with 4-byte pointers, seven fields of 4 bytes, and is accepted
    // beside the native size. 5761 bytes is refused because a frame has 2 bytes and one byte would
    // be left over.
    struct Case {
        const char* name;
        DWORD size;
        DWORD bytes;
        WAVEFORMATEX* fmt;
        HRESULT expected;
    } cases[] = {
        {"native size", sizeof(DSCBUFFERDESC), 5760, &good, DS_OK},
        {"32-bit size", 28, 5760, &good, DS_OK},
        {"odd size", 27, 5760, &good, DSERR_INVALIDPARAM},
        {"no format", sizeof(DSCBUFFERDESC), 5760, nullptr, DSERR_INVALIDPARAM},
        {"block align", sizeof(DSCBUFFERDESC), 5760, &badAlign, DSERR_BADFORMAT},
        {"byte rate", sizeof(DSCBUFFERDESC), 5760, &badRate, DSERR_BADFORMAT},
        {"three channels", sizeof(DSCBUFFERDESC), 5760, &three, DSERR_BADFORMAT},
        {"32 bits", sizeof(DSCBUFFERDESC), 5760, &float32, DSERR_BADFORMAT},
        {"partial frame", sizeof(DSCBUFFERDESC), 5761, &good, DSERR_INVALIDPARAM},
        {"empty", sizeof(DSCBUFFERDESC), 0, &good, DSERR_INVALIDPARAM},
    };
    for (const Case& c : cases) {
        DSCBUFFERDESC d{};
        d.dwSize = c.size;
        d.dwBufferBytes = c.bytes;
        d.lpwfxFormat = c.fmt;
        // Starts as null so that the release below runs only for descriptions that produced a
        // buffer.
        IDirectSoundCaptureBuffer* b = nullptr;
        EXPECT_EQ(dev->CreateCaptureBuffer(&d, &b, nullptr), c.expected) << c.name;
        if (b) b->Release();
    }
}

TEST_F(CaptureTest, ReadPositionMovesInDriverChunksAndWraps) {
    open(pcm(24000, 1), 5760);
    EXPECT_EQ(buf->Start(DSCBSTART_LOOPING), DS_OK);
    // The position counts finished 10 ms chunks: 19 ms gives one chunk, 480, and 119 ms gives
    // eleven, 5280. The twelfth reaches 5760 and wraps to 0, and 135 ms is thirteen chunks, 6240 -
    // 5760 = 480.
    const struct {
        uint32_t atMs;
        DWORD pos;
    } steps[] = {{0, 0}, {9, 0}, {10, 480}, {19, 480}, {20, 960}, {119, 5280}, {120, 0}, {135, 480}};
    uint32_t now = 0;
    for (const auto& s : steps) {
        // The table holds absolute times while advance takes a step, so the times must not
        // decrease: the unsigned difference would wrap to a huge value.
        kivsim::Clock::advance(s.atMs - now);
        now = s.atMs;
        EXPECT_EQ(readPos(), s.pos) << "at " << s.atMs << " ms";
    }
    DWORD status = 0;
    EXPECT_EQ(buf->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING);
    EXPECT_EQ(buf->Stop(), DS_OK);
    kivsim::Clock::advance(50);
    EXPECT_EQ(readPos(), 480u) << "a stopped buffer keeps its position";
}

TEST_F(CaptureTest, CaptureCursorRunsAheadOfTheReadCursor) {
    kivsim::DeviceInfo lead30;
    lead30.flow = kivsim::Flow::Capture;
    lead30.captureLeadMs = 30;
    const GUID slow = kivsim::Devices::add(lead30);
    for (const GUID* device : {static_cast<const GUID*>(nullptr), &slow}) {
        SCOPED_TRACE(device ? "30 ms ahead" : "10 ms ahead");
        // The holders are emptied before open() fills them again through their address on the
        // second pass.
        buf.Release();
        dev.Release();
        kivsim::Clock::useSimulated();
        open(pcm(24000, 1), 5760, device);
        // The lead in bytes is 48 per millisecond: 30 ms gives 1440 and the default device's 10 ms
        // gives 480.
        const DWORD lead = device ? 1440 : 480;
        DWORD capture = 0, read = 0;
        ASSERT_EQ(buf->GetCurrentPosition(&capture, &read), DS_OK);
        EXPECT_EQ(std::make_pair(capture, read), std::make_pair(0u, 0u)) << "not started: both at the start";
        ASSERT_EQ(buf->Start(DSCBSTART_LOOPING), DS_OK);
        // The steps add up, so the cursors are compared at 0, 20 and 130 ms; the last lies beyond
        // the first lap of 120 ms.
        for (uint32_t ms : {0u, 20u, 110u}) {
            kivsim::Clock::advance(ms);
            ASSERT_EQ(buf->GetCurrentPosition(&capture, &read), DS_OK);
            EXPECT_NE(capture, read);
            EXPECT_EQ(capture, (read + lead) % 5760) << "wrapping with the buffer";
            EXPECT_EQ(readPos(), read);
        }
    }
}

TEST_F(CaptureTest, NonLoopingCaptureFillsTheBufferOnceAndStops) {
    open(pcm(8000, 1), 1600);  // 100 ms
    // An auto-reset event, initially not signalled: a successful wait consumes the signal.
    HANDLE stop = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(kivtest::notifyAt(buf, DSBPN_OFFSETSTOP, stop), DS_OK);
    // Without the looping flag the buffer stops by itself at its end. At 16 bytes per millisecond
    // 1600 bytes last 100 ms, so the stop event comes exactly there, with no call to Stop.
    buf->Start(0);
    kivsim::Clock::advance(99);
    EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_TIMEOUT);
    kivsim::Clock::advance(1);
    EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);
    // Not 0 beforehand, so the 0 expected below must have been written by GetStatus.
    DWORD status = 1;
    buf->GetStatus(&status);
    EXPECT_EQ(status, 0u);
    CloseHandle(stop);
}

TEST_F(CaptureTest, LockHandsOutOneOrTwoPartsAndUnlockWantsThemBack) {
    open(pcm(24000, 1), 5760);
    BYTE* base = nullptr;
    {
        void *p1, *p2;
        DWORD n1, n2;
        ASSERT_EQ(buf->Lock(0, 5760, &p1, &n1, &p2, &n2, 0), DS_OK);
        // Locking the whole buffer from offset 0 reveals its start address, against which the
        // parts of later locks are checked.
        base = static_cast<BYTE*>(p1);
        EXPECT_EQ(n1, 5760u);
        EXPECT_EQ(p2, nullptr);
        EXPECT_EQ(n2, 0u);
        EXPECT_EQ(buf->Unlock(p1, n1, nullptr, 0), DS_OK);
    }
    void *p1, *p2;
    DWORD n1, n2;
    // The range runs past the end: 5760 - 5000 = 760 bytes up to the end, and the remaining 740
    // from the start of the buffer.
    ASSERT_EQ(buf->Lock(5000, 1500, &p1, &n1, &p2, &n2, 0), DS_OK);
    EXPECT_EQ(p1, base + 5000);
    EXPECT_EQ(n1, 760u);
    EXPECT_EQ(p2, base);
    EXPECT_EQ(n2, 740u);
    // A refused Unlock leaves the lock in place; after three wrong attempts the right arguments
    // still succeed.
    EXPECT_EQ(buf->Unlock(base + 4000, n1, p2, n2), DSERR_INVALIDPARAM) << "not handed out";
    EXPECT_EQ(buf->Unlock(p1, n1 + 1, p2, n2), DSERR_INVALIDPARAM) << "longer than handed out";
    EXPECT_EQ(buf->Unlock(p1, n1, base + 8, n2), DSERR_INVALIDPARAM) << "second part elsewhere";
    EXPECT_EQ(buf->Unlock(p1, n1, p2, n2), DS_OK);
    EXPECT_EQ(buf->Unlock(p1, n1, p2, n2), DSERR_INVALIDPARAM) << "already unlocked";
    // Giving back less than was handed out (nothing of the second part) is fine.
    ASSERT_EQ(buf->Lock(5000, 1500, &p1, &n1, &p2, &n2, 0), DS_OK);
    EXPECT_EQ(buf->Unlock(p1, 100, nullptr, 0), DS_OK);

    // In order: an offset just past the last byte, an empty range, a range longer than the buffer,
    // and an offset beyond the end.
    const struct {
        DWORD off, bytes;
    } bad[] = {{5760, 10}, {0, 0}, {0, 5761}, {6000, 1}};
    for (const auto& b : bad) EXPECT_EQ(buf->Lock(b.off, b.bytes, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(buf->Lock(5000, 1500, &p1, &n1, nullptr, nullptr, 0), DSERR_INVALIDPARAM) << "wrap needs part 2";
}

TEST_F(CaptureTest, NotificationsFireInCrossingOrderAndStopOnStop) {
    open(pcm(24000, 1), 5760);
    std::vector<HANDLE> ev;
    for (int i = 0; i < 4; ++i) ev.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    // Each offset is the last byte of a 1920-byte third, so the events fall due at 40, 80 and 120
    // ms of a lap. The last entry names no position and fires when capture stops.
    DSBPOSITIONNOTIFY pos[4] = {{1919, ev[0]}, {3839, ev[1]}, {5759, ev[2]}, {DSBPN_OFFSETSTOP, ev[3]}};
    CComPtr<IDirectSoundNotify> notify;
    ASSERT_EQ(buf.QueryInterface(IID_IDirectSoundNotify, &notify), DS_OK);
    IDirectSoundBuffer* wrong = nullptr;
    EXPECT_EQ(buf.QueryInterface(IID_IDirectSoundBuffer, &wrong), E_NOINTERFACE);

    // 5760 is the first offset outside the buffer; the highest valid one is 5759.
    DSBPOSITIONNOTIFY badOffset = {5760, ev[0]};
    DSBPOSITIONNOTIFY badHandle = {100, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4444))};
    EXPECT_EQ(notify->SetNotificationPositions(1, &badOffset), DSERR_INVALIDPARAM);
    EXPECT_EQ(notify->SetNotificationPositions(1, &badHandle), DSERR_INVALIDPARAM);
    EXPECT_EQ(notify->SetNotificationPositions(2, nullptr), DSERR_INVALIDPARAM);
    ASSERT_EQ(notify->SetNotificationPositions(4, pos), DS_OK);
    ASSERT_EQ(buf->Start(DSCBSTART_LOOPING), DS_OK);
    // Positions cannot be changed while the buffer runs, so a client has to set them before Start.
    EXPECT_EQ(notify->SetNotificationPositions(4, pos), DSERR_INVALIDCALL) << "while capturing";

    // Which event is signalled after each 40 ms, over two laps.
    for (int lap = 0; lap < 2; ++lap)
        for (int i = 0; i < 3; ++i) {
            // After 39 ms the last finished chunk ends 10 ms short of the next offset and no event
            // may be set; one more millisecond completes the chunk that crosses it. The wait
            // resets the event it returns, so the second lap starts with none signalled.
            kivsim::Clock::advance(39);
            EXPECT_EQ(WaitForMultipleObjects(4, ev.data(), FALSE, 0), WAIT_TIMEOUT);
            kivsim::Clock::advance(1);
            EXPECT_EQ(WaitForMultipleObjects(4, ev.data(), FALSE, 0), WAIT_OBJECT_0 + static_cast<DWORD>(i));
        }
    EXPECT_EQ(buf->Stop(), DS_OK);
    EXPECT_EQ(WaitForMultipleObjects(4, ev.data(), FALSE, 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(buf->Stop(), DS_OK);
    EXPECT_EQ(WaitForSingleObject(ev[3], 0), WAIT_TIMEOUT) << "a stopped buffer does not stop again";
    notify.Release();
    for (HANDLE h : ev) CloseHandle(h);
}

// A reader thread in the shape of a capture loop: it waits for a
// notification (or polls every 9 ms), reads from its last offset up to the
// read position with Lock and keeps the bytes.
struct Reader {
    // A raw pointer without a reference of its own: whoever creates the reader must keep the
    // buffer alive until the thread is joined.
    IDirectSoundCaptureBuffer* buf;
    DWORD size;
    bool notifications;
    std::vector<HANDLE> events;  // last = stop
    // Written by the test thread while run() reads it, hence atomic.
    std::atomic<bool> stop{false};
    std::vector<int16_t> samples;
    std::vector<DWORD> reads;  // bytes per turn

    // Starts the buffer itself, so time advanced before this thread gets here is not captured.
    // With notifications the wait has no timeout: setting the flag does not wake it, and the last
    // event has to be signalled too.
    void run() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
        buf->Start(DSCBSTART_LOOPING);
        // The offset of the first byte not yet read, kept below size.
        DWORD last = 0;
        while (!stop) {
            if (notifications) {
                DWORD r = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
                // The last event means stop. If a position event is set as well, the wait returns
                // the lower index, so that read is done first.
                if (r == WAIT_OBJECT_0 + events.size() - 1) break;
            }
            DWORD pos = 0;
            if (buf->GetCurrentPosition(nullptr, &pos) != DS_OK) {
                Sleep(notifications ? 1 : 9);
                continue;
            }
            // Signed, because the position may have wrapped behind the last offset: from 3840 to 0
            // gives -3840, and adding 5760 yields the 1920 bytes that lie between.
            long delta = static_cast<long>(pos % size) - static_cast<long>(last);
            if (delta < 0) delta += size;
            // A zero difference is taken as nothing new. A full lap looks the same, so reads have
            // to follow each other within less than one buffer length.
            if (delta <= 0) {
                Sleep(notifications ? 1 : 9);
                continue;
            }
            void *p1, *p2;
            DWORD n1, n2;
            if (buf->Lock(last, static_cast<DWORD>(delta), &p1, &n1, &p2, &n2, 0) != DS_OK) {
                // A polling reader pauses before it tries again; a notified one goes back to its
                // wait, which blocks by itself.
                if (!notifications) Sleep(9);
                continue;
            }
            auto take = [&](void* p, DWORD n) {
                const int16_t* s = static_cast<const int16_t*>(p);
                // n counts bytes and a sample has two, hence the division.
                samples.insert(samples.end(), s, s + n / 2);
            };
            take(p1, n1);
            // The second part is null unless the range wraps past the end of the buffer.
            if (p2) take(p2, n2);
            reads.push_back(n1 + n2);
            buf->Unlock(p1, n1, p2, n2);
            // Advances by what was actually handed out, so the next read continues at the byte
            // after it.
            last = (last + n1 + n2) % size;
        }
    }
};

struct ReadResult {
    std::vector<int16_t> samples;
    std::vector<DWORD> reads;
};

// Captures a counting source from the default microphone for ms of simulated time and returns what
// the reader thread collected. Device and buffer stay in this function until the thread is joined,
// because the reader holds only a raw pointer.
ReadResult readCounting(bool notifications, uint32_t ms) {
    GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    kivsim::Devices::setSource(mic, kivsim::makeCountingSource());
    CComPtr<IDirectSoundCapture8> dev;
    CComPtr<IDirectSoundCaptureBuffer> buf;
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &dev, nullptr), DS_OK);
    WAVEFORMATEX f = pcm(24000, 1);
    DSCBUFFERDESC d{};
    d.dwSize = sizeof(d);
    d.dwBufferBytes = 5760;
    d.lpwfxFormat = &f;
    EXPECT_EQ(dev->CreateCaptureBuffer(&d, &buf, nullptr), DS_OK);
    Reader reader;
    reader.buf = buf;
    reader.size = 5760;
    reader.notifications = notifications;
    if (notifications) {
        for (int i = 0; i < 4; ++i) reader.events.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
        DSBPOSITIONNOTIFY pos[4] = {
            {1919, reader.events[0]}, {3839, reader.events[1]}, {5759, reader.events[2]}, {DSBPN_OFFSETSTOP, reader.events[3]}};
        CComPtr<IDirectSoundNotify> notify;
        EXPECT_EQ(buf.QueryInterface(IID_IDirectSoundNotify, &notify), DS_OK);
        EXPECT_EQ(notify->SetNotificationPositions(4, pos), DS_OK);
    }
    std::thread t([&] { reader.run(); });
    // Comes before time is moved, since the reader calls Start on its own thread and samples due
    // earlier would be missing from the count.
    EXPECT_TRUE(kivsim::Clock::waitForThreads(1));
    EXPECT_TRUE(kivsim::Clock::advance(ms));
    // The flag ends a polling reader, which looks at it again after a sleep of at most 9 ms; the
    // event ends one that is blocked in its wait.
    reader.stop = true;
    if (notifications) SetEvent(reader.events.back());
    kivsim::Clock::advance(20);  // lets a polling reader see the flag
    t.join();
    // Stopping signals the last event, so it has to happen before the handles are closed.
    buf->Stop();
    for (HANDLE h : reader.events) CloseHandle(h);
    return ReadResult{reader.samples, reader.reads};
}

TEST_F(CaptureTest, CountingPatternArrivesWithoutLossOrRepeat) {
    for (bool notifications : {true, false}) {
        SCOPED_TRACE(notifications ? "notifications" : "polling");
        // Each pass starts from a fresh clock and fresh devices, so the count begins at 0 again.
        kivsim::Devices::reset();
        kivsim::Clock::useSimulated();
        ReadResult r = readCounting(notifications, 10000);
        // Everything captured in 10 s, less at most what arrived after the last read.
        ASSERT_GE(r.samples.size(), 240000u - (notifications ? 1920u : 480u));
        // The clock runs 20 ms past the 10 s before the reader is joined, worth up to 480 samples
        // at 24 per millisecond.
        ASSERT_LE(r.samples.size(), 240000u + 480u);
        size_t bad = 0;
        // The source counts upwards and wraps at 16 bits, so sample 40000 reads as -25536. One
        // lost or repeated sample shifts all later ones and makes the number of mismatches large.
        for (size_t i = 0; i < r.samples.size(); ++i) bad += r.samples[i] != static_cast<int16_t>(i);
        EXPECT_EQ(bad, 0u);
        // Notified reads come once per 40 ms; polled ones once per chunk.
        DWORD expectedRead = notifications ? 1920u : 480u;
        // 1920 bytes are 40 ms and 480 bytes one 10 ms chunk. Polling every 9 ms is faster than
        // the chunks arrive, so a poll finds at most one new chunk.
        size_t odd = 0;
        for (DWORD n : r.reads) odd += n != expectedRead;
        EXPECT_EQ(odd, 0u);
    }
}

TEST_F(CaptureTest, RunsGiveTheSameBytes) {
    kivsim::ClockConfig cfg;
    kivsim::Clock::useSimulated(cfg);
    kivsim::Devices::setSource(kivsim::Devices::defaultDevice(kivsim::Flow::Capture), kivsim::makeToneSource(440, 0.5));
    auto once = [&] {
        // Both runs restart the clock with the same settings and get a new tone source, so neither
        // depends on where the other ended.
        kivsim::Clock::useSimulated(cfg);
        GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        kivsim::Devices::setSource(mic, kivsim::makeToneSource(440, 0.5));
        CComPtr<IDirectSoundCapture8> dev;
        CComPtr<IDirectSoundCaptureBuffer> buf;
        DirectSoundCaptureCreate8(nullptr, &dev, nullptr);
        WAVEFORMATEX f = pcm(16000, 1);
        DSCBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwBufferBytes = 3840;
        d.lpwfxFormat = &f;
        dev->CreateCaptureBuffer(&d, &buf, nullptr);
        Reader reader;
        reader.buf = buf;
        reader.size = 3840;
        reader.notifications = false;
        std::thread t([&] { reader.run(); });
        kivsim::Clock::waitForThreads(1);
        kivsim::Clock::advance(3000);
        // This reader polls, so the flag is enough and no event is needed.
        reader.stop = true;
        kivsim::Clock::advance(20);
        t.join();
        return reader.samples;
    };
    std::vector<int16_t> a = once();
    // 3 s at 16000 Hz are 48000 samples; the lower limit keeps two empty or very short runs from
    // passing as equal.
    ASSERT_GT(a.size(), 40000u);
    EXPECT_EQ(once(), a);
}

TEST_F(CaptureTest, OldDataIsOverwrittenWhenNobodyReads) {
    kivsim::Devices::setSource(kivsim::Devices::defaultDevice(kivsim::Flow::Capture), kivsim::makeCountingSource());
    open(pcm(24000, 1), 5760);
    buf->Start(DSCBSTART_LOOPING);
    kivsim::Clock::advance(250);  // 6000 samples into a ring of 2880
    void *p1, *p2;
    DWORD n1, n2;
    // Capture is still running, but time moves only through advance, so the contents and the
    // position stay as they are during the checks.
    ASSERT_EQ(buf->Lock(0, 5760, &p1, &n1, &p2, &n2, 0), DS_OK);
    const int16_t* s = static_cast<const int16_t*>(p1);
    DWORD pos = readPos();
    // 12000 bytes are two laps of 5760 plus 480, which is sample index 240. The newest sample,
    // 5999, therefore sits at index 239, and index 240 still holds 3120, the next to be
    // overwritten.
    EXPECT_EQ(pos, (6000u * 2) % 5760u);
    // The sample just behind the read position is the newest, 2880 behind it the oldest kept.
    EXPECT_EQ(s[(pos / 2 + 2879) % 2880], 5999);
    EXPECT_EQ(s[pos / 2], 6000 - 2880);
    buf->Unlock(p1, n1, p2, n2);
}

TEST_F(CaptureTest, UnpluggingStopsTheStreamAndTheBufferStaysDead) {
    open(pcm(24000, 1), 5760);
    HANDLE stop = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(kivtest::notifyAt(buf, DSBPN_OFFSETSTOP, stop), DS_OK);
    buf->Start(DSCBSTART_LOOPING);
    kivsim::Clock::advance(30);
    GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    // Unplugging ends capture by itself and signals the stop event although Stop is never called.
    kivsim::Devices::setState(mic, kivsim::kDeviceUnplugged);
    EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);
    DWORD pos;
    EXPECT_EQ(buf->GetCurrentPosition(nullptr, &pos), DSERR_NODRIVER);
    EXPECT_EQ(buf->Start(DSCBSTART_LOOPING), DSERR_NODRIVER);
    IDirectSoundCapture8* again = nullptr;
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &again, nullptr), DSERR_NODRIVER);
    // Plugging the device in again does not revive objects made before; a client has to create a
    // new device and buffer.
    kivsim::Devices::setState(mic, kivsim::kDeviceActive);
    EXPECT_EQ(buf->GetCurrentPosition(nullptr, &pos), DSERR_NODRIVER) << "the old buffer stays dead";
    ASSERT_EQ(DirectSoundCaptureCreate8(nullptr, &again, nullptr), DS_OK);
    again->Release();
    CloseHandle(stop);
}

TEST_F(CaptureTest, SourcesFillTheStreamFormat) {
    GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    auto push = std::make_shared<kivsim::PushSource>();
    const int16_t pushed[] = {100, -100, 200, -200, 300, -300};
    push->push(pushed, 6);
    kivsim::Devices::setSource(mic, push);
    // Stereo at 8000 Hz with 16 bits takes 32 bytes per millisecond, so one chunk is 320 bytes or
    // 160 samples.
    open(pcm(8000, 2), 3200);  // 10 ms chunks of 80 frames
    buf->Start(DSCBSTART_LOOPING);
    kivsim::Clock::advance(10);
    void *p1, *p2;
    DWORD n1, n2;
    ASSERT_EQ(buf->Lock(0, 320, &p1, &n1, &p2, &n2, 0), DS_OK);
    const int16_t* s = static_cast<const int16_t*>(p1);
    // Pushed samples go into the stream in their given order, left and right alternating.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s[i], pushed[i]);
    EXPECT_EQ(s[6], 0) << "silence once the pushed samples run out";
    buf->Unlock(p1, n1, p2, n2);
    // The first chunk asks for 160 samples and gets 6, so the other 154 are counted as missing.
    EXPECT_EQ(push->underrunSamples(), 160u - 6u);

    // A tone has the same samples on both channels and peaks near its amplitude.
    kivsim::Devices::setSource(mic, kivsim::makeToneSource(1000, 0.5));
    // The source is replaced during capture, and the next chunk, at offset 320, already carries
    // the tone.
    kivsim::Clock::advance(10);
    ASSERT_EQ(buf->Lock(320, 320, &p1, &n1, &p2, &n2, 0), DS_OK);
    s = static_cast<const int16_t*>(p1);
    int peak = 0;
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(s[2 * i], s[2 * i + 1]);
        peak = std::max(peak, std::abs(static_cast<int>(s[2 * i])));
    }
    // Half of full scale is 0.5 * 32768 = 16384. The 80 frames cover ten cycles of 1000 Hz; the
    // tolerance allows for samples that miss the exact crest.
    EXPECT_NEAR(peak, 16384, 200);
    buf->Unlock(p1, n1, p2, n2);
}

TEST_F(CaptureTest, InjectedFaultsHitTheChosenCalls) {
    open(pcm(24000, 1), 5760);
    kivsim::FaultRule r;
    r.call = "IDirectSoundCaptureBuffer::GetCurrentPosition";
    r.result = DSERR_INVALIDCALL;
    // One call passes, the next two fail, and after that the rule is used up, which gives the five
    // results listed below.
    r.skip = 1;
    r.count = 2;
    int id = kivsim::Faults::add(r);
    kivsim::FaultRule late;
    late.call = "IDirectSoundCaptureBuffer::Lock";
    late.result = DSERR_NODRIVER;
    // The rule sleeps until the clock reaches 100 ms, then fails every Lock on this one buffer:
    // the first Lock below succeeds and the two after the advance do not.
    late.fromMs = 100;
    late.count = kivsim::FaultRule::kForever;
    late.object = buf.get();
    kivsim::Faults::add(late);

    DWORD pos;
    const HRESULT expected[] = {DS_OK, DSERR_INVALIDCALL, DSERR_INVALIDCALL, DS_OK, DS_OK};
    for (HRESULT e : expected) EXPECT_EQ(buf->GetCurrentPosition(nullptr, &pos), e);
    EXPECT_EQ(kivsim::Faults::fired(id), 2u);
    // Counts all five calls, those that passed as well as the two that the rule made fail.
    EXPECT_EQ(kivsim::Faults::calls("IDirectSoundCaptureBuffer::GetCurrentPosition"), 5u);

    void *p1, *p2;
    DWORD n1, n2;
    ASSERT_EQ(buf->Lock(0, 10, &p1, &n1, &p2, &n2, 0), DS_OK);
    buf->Unlock(p1, n1, p2, n2);
    kivsim::Clock::advance(100);
    EXPECT_EQ(buf->Lock(0, 10, &p1, &n1, &p2, &n2, 0), DSERR_NODRIVER);
    EXPECT_EQ(buf->Lock(0, 10, &p1, &n1, &p2, &n2, 0), DSERR_NODRIVER);
}

}  // namespace
