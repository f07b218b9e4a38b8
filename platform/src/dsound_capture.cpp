// DirectSound capture over the virtual capture devices.
#include <algorithm>

#include "comobj.h"
#include "dsound_common.h"
#include "faults_internal.h"
#include "handles.h"

// Simulates DirectSound capture devices and their buffers on a timer-driven clock. CaptureDevice
// checks a request and creates a CaptureBuffer; Start then arms a timer, and each tick copies the
// audio that has become due from the device's source into the ring, signals the crossed
// notification positions and arms the next tick. Both classes share the Device through a
// shared_ptr, so a buffer can outlive the object that created it. Buffer state is touched under
// core().m, which the functions with Locked in their name expect to be held already.
const IID IID_IDirectSoundCapture = {0xB0210781, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
const IID IID_IDirectSoundCaptureBuffer = {0xB0210782,
                                           0x89CD,
                                           0x11D0,
                                           {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
const IID IID_IDirectSoundNotify = {0xB0210783, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};

namespace kivsim {
namespace detail {

namespace {

// Two COM interfaces on one object, plus a Stream through which the device can reach the buffer,
// for example to kill it.
class CaptureBuffer final : public IDirectSoundCaptureBuffer,
                            public IDirectSoundNotify,
                            public ComObjectBase,
                            public Stream {
public:
    CaptureBuffer(std::shared_ptr<Device> dev, const WAVEFORMATEX& fmt, DWORD bytes)
        : dev_(std::move(dev)), fmt_(fmt), mem_(bytes, 0), size_(bytes) {
        // Registers a raw pointer with the device, so lastRelease must detach it. Construct this
        // object with core().m held.
        attachStreamLocked(*dev_, this);
    }

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCaps(DSCBCAPS* caps) override {
        Guard g(this, "IDirectSoundCaptureBuffer::GetCaps");
        if (g.failed) return g.hr;
        if (!caps || caps->dwSize != sizeof(DSCBCAPS)) return DSERR_INVALIDPARAM;
        caps->dwFlags = 0;
        caps->dwBufferBytes = size_;
        caps->dwReserved = 0;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD capturePos, LPDWORD readPos) override {
        Guard g(this, "IDirectSoundCaptureBuffer::GetCurrentPosition");
        if (g.failed) return g.hr;
        if (!capturePos && !readPos) return DSERR_INVALIDPARAM;
        if (dead_) return DSERR_NODRIVER;
        // Up to the read cursor the data is in the buffer; the capture cursor
        // runs ahead of it by the chunk the driver is still filling.
        DWORD p = static_cast<DWORD>(writePos_ % size_);
        // The lead applies while capturing, so both cursors coincide once stopped. In a full
        // one-shot buffer writePos_ equals size_ and the position reads 0, not size_.
        if (capturePos) *capturePos = capturing_ ? static_cast<DWORD>((p + captureLeadBytes()) % size_) : p;
        if (readPos) *readPos = p;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD allocated, LPDWORD written) override {
        Guard g(this, "IDirectSoundCaptureBuffer::GetFormat");
        if (g.failed) return g.hr;
        return copyFormat(fmt_, format, allocated, written);
    }

    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override {
        Guard g(this, "IDirectSoundCaptureBuffer::GetStatus");
        if (g.failed) return g.hr;
        if (!status) return DSERR_INVALIDPARAM;
        if (dead_) return DSERR_NODRIVER;
        *status = (capturing_ ? DSCBSTATUS_CAPTURING : 0) | (capturing_ && looping_ ? DSCBSTATUS_LOOPING : 0);
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                                   LPDWORD bytes2, DWORD flags) override {
        Guard g(this, "IDirectSoundCaptureBuffer::Lock");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        // The flag replaces the length but not the offset, which is passed on as given.
        if (flags & DSCBLOCK_ENTIREBUFFER) bytes = size_;
        return locks_.lock(mem_.data(), size_, offset, bytes, part1, bytes1, part2, bytes2);
    }

    HRESULT STDMETHODCALLTYPE Start(DWORD flags) override {
        Guard g(this, "IDirectSoundCaptureBuffer::Start");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        // Set before the early return, so calling Start on a running buffer can switch looping on
        // or off without restarting the capture.
        looping_ = (flags & DSCBSTART_LOOPING) != 0;
        if (capturing_) return DS_OK;
        capturing_ = true;
        // Must be set before scheduleLocked, which computes its deadline from it. The counters
        // restart too, so a new run writes from offset 0 again.
        startNs_ = nowLocked();
        framesDone_ = 0;
        chunks_ = 0;
        writePos_ = 0;
        scheduleLocked();
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        Guard g(this, "IDirectSoundCaptureBuffer::Stop");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        stopLocked();
        return DS_OK;
    }

    // Has no dead_ check, so a client can still return a region it locked before the device went
    // away.
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) override {
        Guard g(this, "IDirectSoundCaptureBuffer::Unlock");
        if (g.failed) return g.hr;
        return locks_.unlock(part1, bytes1, part2, bytes2) ? DS_OK : DSERR_INVALIDPARAM;
    }

    HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
        Guard g(this, "IDirectSoundNotify::SetNotificationPositions");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        // Positions can change only while stopped.
        if (capturing_) return DSERR_INVALIDCALL;
        return notes_.set(count, positions, size_);
    }

    // After this, calls that depend on the device return DSERR_NODRIVER, while GetCaps and
    // GetFormat still answer. Stopping first fires the stop notification if a capture was running.
    void killLocked() override {
        if (dead_) return;
        stopLocked();
        dead_ = true;
    }

private:
    struct Guard : CallGuard {
        Guard(CaptureBuffer* b, const char* call)
            : CallGuard(call, static_cast<IDirectSoundCaptureBuffer*>(b), b->dev_->info.guid) {}
    };

    const char* queryCallName() const override { return "IDirectSoundCaptureBuffer::QueryInterface"; }
    GUID faultDevice() const override { return dev_->info.guid; }
    void* findInterface(REFIID iid) {
        // Both interfaces derive from IUnknown, so one of them has to answer for it consistently
        // to keep COM identity stable.
        if (iid == IID_IUnknown || iid == IID_IDirectSoundCaptureBuffer)
            return static_cast<IDirectSoundCaptureBuffer*>(this);
        if (iid == IID_IDirectSoundNotify) return static_cast<IDirectSoundNotify*>(this);
        return nullptr;
    }

    void lastRelease() override {
        std::lock_guard<std::mutex> l(core().m);
        // The timer callback captures a plain this pointer, so it must be cancelled before the
        // object goes away. No stop notification is sent on this path.
        cancelTimerLocked(timer_);
        capturing_ = false;
        detachStreamLocked(*dev_, this);
    }

    void stopLocked() {
        // Makes a second stop harmless: the stop notification fires once per run, whether Stop, a
        // full buffer or killLocked ended it.
        if (!capturing_) return;
        capturing_ = false;
        cancelTimerLocked(timer_);
        notes_.fireStop(*dev_);
    }

    DWORD captureLeadBytes() const {
        // At 44100 Hz with a lead of 80 ms this is 3528 frames, or 14112 bytes at 4 bytes a frame;
        // in an 8820-byte buffer that wraps to 5292. The 64-bit cast keeps the product from
        // overflowing.
        uint64_t frames = static_cast<uint64_t>(fmt_.nSamplesPerSec) * dev_->info.captureLeadMs / 1000;
        return static_cast<DWORD>((frames * fmt_.nBlockAlign) % size_);
    }

    int64_t chunkNs() const { return static_cast<int64_t>(dev_->info.chunkMs) * 1000000; }

    void scheduleLocked() {
        // Deadlines count from startNs_ and not from the previous tick, so lateness does not add
        // up: with 10 ms chunks they fall at 10, 20 and 30 ms after the start.
        timer_ = addTimerLocked(startNs_ + static_cast<int64_t>(chunks_ + 1) * chunkNs(), [this] { chunkLocked(); });
    }

    // The driver hands over the audio captured since the last chunk.
    void chunkLocked() {
        // The timer has just fired, so its key is dropped before stopLocked could try to cancel
        // it.
        timer_ = TimerKey{};
        if (!capturing_) return;
        ++chunks_;
        const int64_t ba = fmt_.nBlockAlign;
        int64_t due = nsToFrames(nowLocked() - startNs_, fmt_.nSamplesPerSec);
        // Takes the total due minus what was delivered, so a late tick catches up. At 48000 Hz,
        // after 480 frames at 10 ms, a tick run at 25 ms has 1200 due and delivers 720.
        int64_t frames = due - framesDone_;
        // A one-shot capture must not wrap: with 1000 bytes, 4 per frame and writePos_ at 960, at
        // most 10 frames still fit.
        if (!looping_) frames = std::min<int64_t>(frames, (static_cast<int64_t>(size_) - writePos_) / ba);
        if (frames > 0) produceLocked(frames);
        // Stops as soon as not even one whole frame fits, so a one-shot buffer ends by itself and
        // arms no further timer.
        if (!looping_ && writePos_ + ba > static_cast<int64_t>(size_)) {
            stopLocked();
            return;
        }
        scheduleLocked();
    }

    void produceLocked(int64_t frames) {
        const int channels = fmt_.nChannels;
        scratch_.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
        // What reaches the buffer was heard at the microphone one device
        // latency earlier.
        const int64_t heardStartNs = startNs_ - static_cast<int64_t>(dev_->info.latencyMs) * 1000000;
        // framesDone_ is still the count before this chunk, which makes it the index of the first
        // frame requested.
        dev_->source->fill(scratch_.data(), static_cast<size_t>(frames), channels,
                           static_cast<int>(fmt_.nSamplesPerSec), framesDone_, heardStartNs);
        const size_t bytes = static_cast<size_t>(frames) * fmt_.nBlockAlign;
        const size_t start = static_cast<size_t>(writePos_ % size_);
        for (size_t i = 0, pos = start; i < scratch_.size(); ++i) {
            if (fmt_.wBitsPerSample == 16) {
                // Stores the low byte first. The unsigned cast gives negative samples their two's
                // complement bits: -2 becomes 0xFFFE, stored as FE then FF.
                auto v = static_cast<uint16_t>(scratch_[i]);
                mem_[pos] = static_cast<BYTE>(v & 0xFF);
                mem_[(pos + 1) % size_] = static_cast<BYTE>(v >> 8);
                pos = (pos + 2) % size_;
            } else {
                // 8-bit samples are unsigned with silence at 128: -32768 becomes 0, 0 becomes 128
                // and 32767 becomes 255.
                mem_[pos] = static_cast<BYTE>((scratch_[i] >> 8) + 128);
                pos = (pos + 1) % size_;
            }
        }
        // Needs the start offset from before writePos_ advances. The handles are signalled at the
        // end, after the cursor and counters are up to date.
        std::vector<HANDLE> crossed = notes_.crossed(static_cast<DWORD>(start), bytes, size_);
        writePos_ += static_cast<int64_t>(bytes);
        // One-shot mode leaves the value unwrapped, because chunkLocked detects a full buffer by
        // comparing it with size_.
        if (looping_) writePos_ %= size_;
        framesDone_ += frames;
        dev_->stats.bytesCaptured += bytes;
        for (HANDLE h : crossed) notifyLocked(*dev_, h);
    }

    std::shared_ptr<Device> dev_;
    WAVEFORMATEX fmt_;
    std::vector<BYTE> mem_;
    DWORD size_;
    bool dead_ = false;
    bool capturing_ = false;
    bool looping_ = false;
    int64_t startNs_ = 0;
    int64_t framesDone_ = 0;
    uint64_t chunks_ = 0;
    int64_t writePos_ = 0;
    NotificationList notes_;
    LockList locks_;
    TimerKey timer_;
    std::vector<int16_t> scratch_;
};

class CaptureDevice final : public IDirectSoundCapture8, public ComObjectBase {
public:
    // Changes device statistics, so construct it under core().m; lastRelease takes the count back.
    explicit CaptureDevice(std::shared_ptr<Device> dev) : dev_(std::move(dev)) { ++dev_->stats.liveObjects; }

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE CreateCaptureBuffer(LPCDSCBUFFERDESC desc, LPDIRECTSOUNDCAPTUREBUFFER* buffer,
                                                  LPUNKNOWN outer) override {
        CallGuard g("IDirectSoundCapture8::CreateCaptureBuffer", static_cast<IDirectSoundCapture8*>(this),
                    dev_->info.guid);
        if (g.failed) return g.hr;
        // Must come first, since desc is dereferenced straight after it.
        HRESULT hr = checkCreateArgs(desc, DSCBUFFERDESC_SIZE_WIN32, buffer, outer);
        if (FAILED(hr)) return hr;
        hr = checkBufferFormat(desc->lpwfxFormat, desc->dwBufferBytes, 0);
        if (FAILED(hr)) return hr;
        if (desc->dwFXCount != 0) return DSERR_UNSUPPORTED;
        // The device may have become unusable since this object was created, so it is checked
        // again for each buffer.
        if (!dev_->usable()) return DSERR_NODRIVER;
        *buffer = new CaptureBuffer(dev_, *desc->lpwfxFormat, desc->dwBufferBytes);
        return DS_OK;
    }

    // The create function already binds the device, so there is nothing left to initialize.
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return DSERR_ALREADYINITIALIZED; }

private:
    const char* queryCallName() const override { return "IDirectSoundCapture8::QueryInterface"; }
    GUID faultDevice() const override { return dev_->info.guid; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IDirectSoundCapture) return static_cast<IDirectSoundCapture8*>(this);
        return nullptr;
    }
    void lastRelease() override {
        std::lock_guard<std::mutex> l(core().m);
        --dev_->stats.liveObjects;
    }

    std::shared_ptr<Device> dev_;
};

}  // namespace

// Call with core().m held. The caller receives the new object and has to release it.
HRESULT createCaptureDeviceLocked(std::shared_ptr<Device> dev, IDirectSoundCapture8** out) {
    *out = new CaptureDevice(std::move(dev));
    return DS_OK;
}

}  // namespace detail
}  // namespace kivsim
