// Runs a capture loop and a play loop over the platform layer's virtual
// sound system for 60 s of simulated time and prints what happened.
//
//   platform-demo            one run
//   platform-demo --check    two runs; exit status 1 unless both gave the same bytes
//   platform-demo --seconds N
//
// The capture buffer is 120 ms of 24000 Hz mono with notifications at the
// end of each 40 ms (1919, 3839, 5759) and at stop; the render buffer is
// 16384 bytes in 16 segments, refilled to 45 ms beyond the write cursor on
// every segment wake. The microphone hears the speakers through an echo path
// (50 ms, half gain) on top of a 300 Hz near-end tone.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "kivwin/windows.h"

namespace {

// At 16-bit mono this is 48000 bytes a second, so a 40 ms block is 960 samples or 1920 bytes.
const DWORD kRate = 24000;

WAVEFORMATEX monoPcm() {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = kRate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = kRate * 2;
    return f;
}

// Continues from h, so hashing a stream piece by piece gives the same value as hashing it in one
// go. The capture hash therefore depends on the bytes and their order, not on how the wakes
// happened to divide them.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
    const BYTE* p = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

// Updated without a lock by the capture thread; read it only after close() has joined that thread.
struct CaptureCounts {
    uint64_t wakes = 0, reads = 0, bytes = 0, frames = 0, emptyTurns = 0, failures = 0;
    uint64_t hash = 1469598103934665603ULL;
};

// The same rule as for CaptureCounts: the play thread owns these until close() returns.
struct RenderCounts {
    uint64_t wakes = 0, fills = 0, bytesWritten = 0, blocks = 0, resyncs = 0, idleWakes = 0, failures = 0;
};

// What both loops share: the device and buffer, one auto-reset event per
// notification position (the last is the stop position, and close() sets it
// to end the thread), and the thread.
template <typename Device, typename Buffer>
class NotifiedLoop {
public:
    // The order matters: stop_ is set before the event so that the woken thread sees it, and the
    // thread is joined before the buffer it uses is stopped and released. The event handles go
    // last, since the buffer's notifications refer to them. A loop whose open() failed halfway can
    // be closed too, as each part is tested first. Once the thread has started, this must run
    // before the object is destroyed, because destroying a joinable std::thread ends the program.
    void close() {
        stop_ = true;
        if (!events_.empty()) SetEvent(events_.back());
        if (thread_.joinable()) thread_.join();
        if (buf_) buf_->Stop();
        buf_.Release();
        dev_.Release();
        for (HANDLE h : events_) CloseHandle(h);
        events_.clear();
    }

protected:
    // `count` positions: offsetOf(i) for all but the last, which is the stop.
    template <typename Offset>
    std::vector<DSBPOSITIONNOTIFY> makePositions(DWORD count, Offset offsetOf) {
        std::vector<DSBPOSITIONNOTIFY> pos(count);
        for (DWORD i = 0; i < count; ++i) {
            // Events are stored in position order, so the index a wait returns is also the index
            // of the position that was reached.
            events_.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
            pos[i].hEventNotify = events_.back();
            pos[i].dwOffset = i + 1 < count ? offsetOf(i) : DSBPN_OFFSETSTOP;
        }
        return pos;
    }

    CComPtr<Device> dev_;
    CComPtr<Buffer> buf_;
    std::vector<HANDLE> events_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The capture side: waits on the notifications, reads from its last offset
// up to the read position and cuts the stream into 40 ms frames.
class CaptureLoop : public NotifiedLoop<IDirectSoundCapture8, IDirectSoundCaptureBuffer> {
public:
    // The thread starts last, when the buffer, events and notified_ are in place, so run() can
    // read them without a lock. On false, the caller still has to call close() to release what was
    // already created.
    bool open() {
        if (FAILED(DirectSoundCaptureCreate8(&DSDEVID_DefaultCapture, &dev_, nullptr)) || !dev_) return false;
        WAVEFORMATEX f = monoPcm();
        // 48000 * 120 / 1000, or three frames of 40 ms.
        size_ = f.nAvgBytesPerSec * 120 / 1000;  // 5760
        DSCBUFFERDESC d{};
        d.dwSize = DSCBUFFERDESC_SIZE_WIN32;
        d.dwBufferBytes = size_;
        d.lpwfxFormat = &f;
        if (dev_->CreateCaptureBuffer(&d, &buf_, nullptr) != DS_OK) return false;
        CComPtr<IDirectSoundNotify> notify;
        if (FAILED(buf_.QueryInterface(IID_IDirectSoundNotify, &notify))) return false;
        const DWORD count = 120 / 40 + 1;
        std::vector<DSBPOSITIONNOTIFY> pos =
            makePositions(count, [this, count](DWORD i) { return (i + 1) * size_ / (count - 1) - 1; });
        std::printf("capture notification positions:");
        for (const auto& p : pos)
            if (p.dwOffset == DSBPN_OFFSETSTOP)
                std::printf(" stop\n");
            else
                std::printf(" %u", p.dwOffset);
        // A failure here is not fatal: run() then polls with 9 ms sleeps instead of waiting on the
        // events.
        notified_ = SUCCEEDED(notify->SetNotificationPositions(count, pos.data()));
        thread_ = std::thread([this] { run(); });
        return true;
    }

    CaptureCounts counts;

private:
    void run() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
        buf_->Start(DSCBSTART_LOOPING);
        DWORD last = 0;
        size_t pending = 0;  // bytes of the frame being collected
        while (!stop_) {
            if (notified_) {
                DWORD r = WaitForMultipleObjects(static_cast<DWORD>(events_.size()), events_.data(), FALSE, INFINITE);
                // With several events set, the wait reports the lowest index, so a position event
                // can hide the stop event. The stop_ test at the top of the loop covers that case.
                if (r == WAIT_OBJECT_0 + events_.size() - 1) break;
                ++counts.wakes;
            }
            DWORD readPos = 0;
            if (buf_->GetCurrentPosition(nullptr, &readPos) != DS_OK) {
                ++counts.failures;
                Sleep(notified_ ? 1 : 9);
                continue;
            }
            // Distance from the last byte read to the read position, around the ring: last = 3840
            // and readPos = 0 give -3840 + 5760 = 1920. A full lap would look like 0, so the loop
            // has to come round within 120 ms.
            long delta = static_cast<long>(readPos % size_) - static_cast<long>(last);
            if (delta < 0) delta += static_cast<long>(size_);
            if (delta <= 0) {
                ++counts.emptyTurns;
                Sleep(notified_ ? 1 : 9);
                continue;
            }
            void *p1, *p2;
            DWORD n1, n2;
            // A range that crosses the end of the buffer comes back in two parts: last = 4800 with
            // delta = 1920 gives 960 bytes at the end and 960 at the start. Otherwise p2 is null.
            if (buf_->Lock(last, static_cast<DWORD>(delta), &p1, &n1, &p2, &n2, 0) != DS_OK) {
                ++counts.failures;
                continue;
            }
            counts.hash = fnv(counts.hash, p1, n1);
            if (p2) counts.hash = fnv(counts.hash, p2, n2);
            buf_->Unlock(p1, n1, p2, n2);
            // Advances by what was locked, so the next read starts exactly where this one ended.
            last = (last + n1 + n2) % size_;
            ++counts.reads;
            counts.bytes += n1 + n2;
            pending += n1 + n2;
            // A late read can complete more than one frame: 3840 pending bytes count as two. A
            // remainder is carried to the next read.
            while (pending >= kRate * 2 * 40 / 1000) {
                pending -= kRate * 2 * 40 / 1000;
                ++counts.frames;
            }
        }
    }

    DWORD size_ = 0;
    bool notified_ = false;
};

// The play side: on every segment wake, fills from its own write position up
// to 45 ms beyond the device's write cursor with 40 ms blocks of a tone.
class PlayLoop : public NotifiedLoop<IDirectSound8, IDirectSoundBuffer> {
public:
    bool open() {
        if (!SUCCEEDED(DirectSoundCreate8(&DSDEVID_DefaultPlayback, &dev_, nullptr)) || !dev_) return false;
        // DirectSound lets only a priority-level caller change the primary buffer's format, which
        // happens below.
        if (dev_->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY) != DS_OK) return false;
        WAVEFORMATEX f = monoPcm();
        {
            DSBUFFERDESC pd{};
            pd.dwSize = sizeof(pd);
            pd.dwFlags = DSBCAPS_PRIMARYBUFFER;
            // Needed only to set the output format, so it is released at the end of this block.
            CComPtr<IDirectSoundBuffer> primary;
            if (dev_->CreateSoundBuffer(&pd, &primary, nullptr) != DS_OK) return false;
            if (primary->SetFormat(&f) != DS_OK) return false;
        }
        DWORD bytes = f.nAvgBytesPerSec * (16 * 20) / 1000;  // 15360
        // Rounding up to a power of two also lets the buffer divide evenly into 16 segments of
        // 1024 bytes.
        size_ = 2;
        while (size_ < bytes) size_ *= 2;  // 16384
        DSBUFFERDESC d{};
        d.dwSize = sizeof(d);
        d.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
                    DSBCAPS_CTRLVOLUME | DSBCAPS_STATIC;
        d.dwBufferBytes = size_;
        d.lpwfxFormat = &f;
        if (dev_->CreateSoundBuffer(&d, &buf_, nullptr) != DS_OK) return false;
        // Playback starts before the first fill, so the buffer has to hold silence by then.
        if (!zeroAll()) return false;
        buf_->SetCurrentPosition(0);
        // Sixteen segment ends, 1023, 2047 and so on up to 16383, plus the stop position.
        std::vector<DSBPOSITIONNOTIFY> pos = makePositions(17, [this](DWORD i) { return (i + 1) * size_ / 16 - 1; });
        CComPtr<IDirectSoundNotify> notify;
        if (FAILED(buf_.QueryInterface(IID_IDirectSoundNotify, &notify))) return false;
        notify->SetNotificationPositions(17, pos.data());
        std::printf("render buffer: %u bytes, %u segments of %u bytes\n", size_, 16u, size_ / 16);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    RenderCounts counts;

private:
    // Used before playback starts and again after a lost buffer is restored.
    bool zeroAll() {
        void *p1, *p2;
        DWORD n1, n2;
        if (buf_->Lock(0, size_, &p1, &n1, &p2, &n2, 0) != DS_OK) return false;
        std::memset(p1, 0, n1);
        if (p2) std::memset(p2, 0, n2);
        return buf_->Unlock(p1, n1, p2, n2) == DS_OK;
    }

    // Appends 40 ms of a 440 Hz tone to staging_. phase_ runs on from block to block, so the wave
    // has no jump where two blocks meet.
    void nextBlock() {
        const size_t n = kRate * 40 / 1000;
        for (size_t i = 0; i < n; ++i, ++phase_) {
            // fmod keeps only the fraction of a cycle, so the sine's argument stays small however
            // long the run is.
            double v = 8000.0 * std::sin(6.283185307179586 * std::fmod(phase_ * 440.0 / kRate, 1.0));
            int16_t s = static_cast<int16_t>(std::lrint(v));
            // Low byte first, the sample layout of PCM.
            staging_.push_back(static_cast<BYTE>(s & 0xFF));
            staging_.push_back(static_cast<BYTE>((s >> 8) & 0xFF));
        }
        ++counts.blocks;
    }

    // Each wake works out how far the device's write cursor has moved, tops up staging_ with whole
    // blocks and copies just the missing bytes to writePos. writePos belongs to this loop and is
    // separate from the device's own cursors.
    void run() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        if (buf_->Play(0, 0, DSBPLAY_LOOPING) != DS_OK) return;
        buf_->SetCurrentPosition(0);
        DWORD writePos = 0;
        DWORD lastTick = GetTickCount();
        // 48000 * 45 / 1000 = 2160 bytes.
        const DWORD lead = kRate * 2 * 45 / 1000;
        for (;;) {
            DWORD r = WaitForMultipleObjects(17, events_.data(), FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 16 || stop_) break;
            ++counts.wakes;
            DWORD status = 0;
            // A lost buffer has lost its contents as well, so after Restore() it is rewound and
            // silenced before new audio goes in.
            if (buf_->GetStatus(&status) == DS_OK && (status & DSBSTATUS_BUFFERLOST)) {
                while (buf_->Restore() == DSERR_BUFFERLOST && !stop_) Sleep(20);
                buf_->SetCurrentPosition(0);
                zeroAll();
            }
            DWORD play = 0, write = 0;
            if (buf_->GetCurrentPosition(&play, &write) != DS_OK) {
                ++counts.failures;
                continue;
            }
            // The target wraps with the ring: write = 15000 gives 17160 % 16384 = 776.
            DWORD target = (write + lead) % size_;
            DWORD now = GetTickCount();
            DWORD toWrite;
            // The limit is 384 ms, longer than the 341 ms the buffer holds. After such a gap the
            // cursor may have lapped writePos and the distance between them means nothing, so this
            // turn only moves writePos to the target. The unsigned subtraction stays right when
            // the tick count wraps.
            if (static_cast<float>(now - lastTick) > 1.2f * 16 * 20) {
                writePos = target;
                toWrite = 0;
                ++counts.resyncs;
            } else {
                // Adding size_ first keeps the unsigned difference from going below zero: target =
                // 776 and writePos = 16000 give 1160 bytes.
                toWrite = (target + size_ - writePos) % size_;
            }
            lastTick = now;
            if (toWrite == 0) {
                ++counts.idleWakes;
                Sleep(1);
                continue;
            }
            while (staging_.size() < toWrite) nextBlock();
            void *p1, *p2;
            DWORD n1, n2;
            if (buf_->Lock(writePos, toWrite, &p1, &n1, &p2, &n2, 0) != DS_OK) {
                ++counts.failures;
                continue;
            }
            std::memcpy(p1, staging_.data(), n1);
            if (p2) std::memcpy(p2, staging_.data() + n1, n2);
            buf_->Unlock(p1, n1, p2, n2);
            // What is left of the last block waits for the next wake: taking 1024 bytes from a
            // 1920-byte block leaves 896.
            staging_.erase(staging_.begin(), staging_.begin() + (n1 + n2));
            writePos = (writePos + n1 + n2) % size_;
            counts.bytesWritten += n1 + n2;
            ++counts.fills;
        }
    }

    // Tone bytes made but not yet written to the buffer; only the play thread touches them.
    std::vector<BYTE> staging_;
    DWORD size_ = 0;
    // Number of the next sample to generate, counted from the start of the run.
    int64_t phase_ = 0;
};

struct RunResult {
    bool ok = false;
    uint64_t captureHash = 0, sinkHash = 0;
};

// Runs both loops once on a fresh simulated clock and device set. The clock is switched and the
// devices reset before anything is opened, and both are put back at the end, so a second run
// starts from the same state.
RunResult runOnce(uint32_t seconds) {
    RunResult out;
    kivsim::Clock::useSimulated();
    kivsim::Devices::reset();
    GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    kivsim::EchoPath echo;
    echo.delayMs = 50;
    echo.gain = 0.5;
    echo.nearEnd = kivsim::makeToneSource(300.0, 0.1);
    kivsim::Devices::setSource(mic, kivsim::makeEchoSource(echo));
    auto sink = std::make_shared<kivsim::MemorySink>();
    kivsim::Devices::setSink(speakers, sink);

    auto wallStart = std::chrono::steady_clock::now();
    CaptureLoop capture;
    PlayLoop play;
    // If the capture side fails, play.open() is not called at all; close() copes with a loop that
    // was never opened.
    if (!capture.open() || !play.open()) {
        std::fprintf(stderr, "platform-demo: opening the streams failed\n");
        capture.close();
        play.close();
        return out;
    }
    // Simulated time moves only after the wait for the two loop threads succeeds; if it fails, the
    // run is not advanced and counts as not ok.
    bool idle = kivsim::Clock::waitForThreads(2) && kivsim::Clock::advance(seconds * 1000);
    // Both threads must be joined before their counts are read below.
    capture.close();
    play.close();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    std::vector<BYTE> played = sink->bytes();
    kivsim::DeviceStats ms = kivsim::Devices::stats(mic), ss = kivsim::Devices::stats(speakers);
    const CaptureCounts& c = capture.counts;
    const RenderCounts& r = play.counts;
    std::printf("simulated %u s in %.2f s of wall time\n", seconds, wall);
    std::printf("capture: %llu wakes, %llu reads, %llu bytes, %llu frames of 40 ms, %llu empty turns, %llu failures\n",
                (unsigned long long)c.wakes, (unsigned long long)c.reads, (unsigned long long)c.bytes,
                (unsigned long long)c.frames, (unsigned long long)c.emptyTurns, (unsigned long long)c.failures);
    std::printf("render:  %llu wakes, %llu fills, %llu bytes written, %llu blocks, %llu resyncs, %llu idle wakes, "
                "%llu failures\n",
                (unsigned long long)r.wakes, (unsigned long long)r.fills, (unsigned long long)r.bytesWritten,
                (unsigned long long)r.blocks, (unsigned long long)r.resyncs, (unsigned long long)r.idleWakes,
                (unsigned long long)r.failures);
    std::printf("devices: microphone %llu notifications, %llu bytes captured; speakers %llu notifications, "
                "%llu bytes played, %llu stale\n",
                (unsigned long long)ms.notifications, (unsigned long long)ms.bytesCaptured,
                (unsigned long long)ss.notifications, (unsigned long long)ss.bytesPlayed,
                (unsigned long long)ss.staleBytesPlayed);
    out.captureHash = c.hash;
    // Starts from the same value as the capture hash, so the two are computed alike.
    out.sinkHash = fnv(1469598103934665603ULL, played.data(), played.size());
    std::printf("hashes:  captured %016llx, played %016llx\n", (unsigned long long)out.captureHash,
                (unsigned long long)out.sinkHash);
    // Resyncs, empty turns and idle wakes are reported but do not fail a run.
    out.ok = idle && c.failures == 0 && r.failures == 0;
    kivsim::Devices::reset();
    kivsim::Clock::useRealTime();
    return out;
}

}  // namespace

// Exit status 2 means a usage error, 1 a failed or differing run, and 0 success.
int main(int argc, char** argv) {
    bool check = false;
    uint32_t seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check")
            check = true;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = static_cast<uint32_t>(std::stoul(argv[++i]));
        else {
            std::fprintf(stderr, "usage: platform-demo [--check] [--seconds N]\n");
            return 2;
        }
    }
    RunResult first = runOnce(seconds);
    if (!first.ok) return 1;
    if (!check) return 0;
    RunResult second = runOnce(seconds);
    // A second run that failed never counts as identical, whatever its hashes.
    bool same = second.ok && first.captureHash == second.captureHash && first.sinkHash == second.sinkHash;
    std::printf("second run %s\n", same ? "identical" : "DIFFERENT");
    return same ? 0 : 1;
}
