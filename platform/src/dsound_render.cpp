// DirectSound render over the virtual render devices.
#include <algorithm>
#include <cmath>

#include "comobj.h"
#include "dsound_common.h"
#include "faults_internal.h"
#include "handles.h"

// Plays DirectSound buffers against virtual time: a buffer works out from the time since an anchor
// how far its play cursor has come, and catches up when a call or its timer asks. The device
// object makes primary buffers, which carry just flags, volume and play state, and secondary
// buffers, which own a ring of samples. In the latter, Play sets the anchor, syncLocked moves the
// cursor, takeLocked passes frames to the device's sink and history, and scheduleLocked arms the
// next timer. Shared state is guarded by core().m; methods ending in Locked expect it to be held
// already.
const IID IID_IDirectSound8 = {0xC50A7E93, 0xF395, 0x4834, {0x9E, 0xF6, 0x7F, 0xA9, 0x9D, 0xE5, 0x09, 0x66}};
const IID IID_IDirectSoundBuffer = {0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

namespace kivsim {
namespace detail {

namespace {

class RenderDevice;

// Longest stretch of play between two hand-overs to the sink.
const int64_t kMaxSyncStepMs = 50;

// Two cursors run through the ring, both counted in frames since the anchor: syncedFrames_ for
// play and takenFrames_ for what the device has taken ahead of it. Bytes behind the play cursor
// turn stale until the application unlocks them again. It keeps the Device alive by shared_ptr and
// does not refer to the RenderDevice, so it may outlive that object.
class SecondaryBuffer final : public IDirectSoundBuffer, public IDirectSoundNotify, public ComObjectBase, public Stream {
public:
    // Must run with core().m held, because it adds the buffer to the device's stream list. fresh_
    // starts all 0, so bytes played before a first Unlock count as stale.
    SecondaryBuffer(std::shared_ptr<Device> dev, const WAVEFORMATEX& fmt, DWORD flags, DWORD bytes, uint64_t serial)
        : dev_(std::move(dev)), fmt_(fmt), flags_(flags), mem_(bytes, 0), fresh_(bytes, 0), size_(bytes),
          serial_(serial) {
        attachStreamLocked(*dev_, this);
    }

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCaps(DSBCAPS* caps) override {
        Guard g(this, "IDirectSoundBuffer::GetCaps");
        // A fault rule decides before the arguments and the buffer's state are looked at, so a
        // forced failure leaves the buffer unchanged. The other guarded methods follow the same
        // order.
        if (g.failed) return g.hr;
        return fillCaps(caps, flags_, size_);
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override {
        Guard g(this, "IDirectSoundBuffer::GetCurrentPosition");
        if (g.failed) return g.hr;
        if (!play && !write) return DSERR_INVALIDPARAM;
        if (dead_) return DSERR_NODRIVER;
        // The stored cursor is as old as the last sync, so it has to be brought up to now before
        // it is read.
        syncLocked(nowLocked());
        DWORD p = positionLocked();
        if (play) *play = p;
        // While playing, the write cursor runs leadBytes() ahead and wraps: with size 8000, play
        // 7000 and lead 3840 it is 10840 % 8000 = 2840. When stopped, both cursors are equal.
        if (write) *write = playing_ ? static_cast<DWORD>((p + leadBytes()) % size_) : p;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD allocated, LPDWORD written) override {
        Guard g(this, "IDirectSoundBuffer::GetFormat");
        if (g.failed) return g.hr;
        return copyFormat(fmt_, format, allocated, written);
    }

    HRESULT STDMETHODCALLTYPE GetVolume(LPLONG volume) override {
        Guard g(this, "IDirectSoundBuffer::GetVolume");
        if (g.failed) return g.hr;
        return readControl(flags_, DSBCAPS_CTRLVOLUME, volume, volume_);
    }

    HRESULT STDMETHODCALLTYPE GetPan(LPLONG pan) override {
        Guard g(this, "IDirectSoundBuffer::GetPan");
        if (g.failed) return g.hr;
        return readControl(flags_, DSBCAPS_CTRLPAN, pan, pan_);
    }

    HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD frequency) override {
        Guard g(this, "IDirectSoundBuffer::GetFrequency");
        if (g.failed) return g.hr;
        return readControl(flags_, DSBCAPS_CTRLFREQUENCY, frequency, fmt_.nSamplesPerSec);
    }

    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override {
        Guard g(this, "IDirectSoundBuffer::GetStatus");
        if (g.failed) return g.hr;
        if (!status) return DSERR_INVALIDPARAM;
        if (dead_) return DSERR_NODRIVER;
        // A one-shot buffer may have run out since the last sync; syncing first lets that show as
        // stopped.
        syncLocked(nowLocked());
        *status = (playing_ ? DSBSTATUS_PLAYING : 0) | (playing_ && looping_ ? DSBSTATUS_LOOPING : 0) |
                  (lost_ ? DSBSTATUS_BUFFERLOST : 0);
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                                   LPDWORD bytes2, DWORD flags) override {
        Guard g(this, "IDirectSoundBuffer::Lock");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        if (lost_) return DSERR_BUFFERLOST;
        syncLocked(nowLocked());
        // The caller's offset is replaced by the write cursor, worked out as in
        // GetCurrentPosition.
        if (flags & DSBLOCK_FROMWRITECURSOR) {
            DWORD p = positionLocked();
            offset = playing_ ? static_cast<DWORD>((p + leadBytes()) % size_) : p;
        }
        // Only the length changes; the offset stays. With size 1000 and offset 600 the caller gets
        // 400 bytes from 600 and then 600 bytes from the start, so it must supply the second
        // part's pointers.
        if (flags & DSBLOCK_ENTIREBUFFER) bytes = size_;
        return locks_.lock(mem_.data(), size_, offset, bytes, part1, bytes1, part2, bytes2);
    }

    HRESULT STDMETHODCALLTYPE Play(DWORD, DWORD, DWORD flags) override {
        Guard g(this, "IDirectSoundBuffer::Play");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        if (lost_) return DSERR_BUFFERLOST;
        int64_t now = nowLocked();
        syncLocked(now);
        // Set before restartLocked, since takeLocked cuts the first hand-over at the buffer's end
        // unless the buffer loops.
        looping_ = (flags & DSBPLAY_LOOPING) != 0;
        // Play on a buffer that is already playing changes the looping mode and the timer but
        // leaves the cursor where it is.
        if (!playing_) {
            playing_ = true;
            restartLocked(now, stoppedPos_);
        }
        scheduleLocked();
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) override {
        Guard g(this, "IDirectSoundBuffer::SetCurrentPosition");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        if (position >= size_) return DSERR_INVALIDPARAM;
        // Rounds down to a whole frame: 1003 with 4-byte frames becomes 1000. The anchor has to
        // stay frame-aligned, because takeLocked turns byte counts into frame numbers by division.
        position -= position % fmt_.nBlockAlign;
        int64_t now = nowLocked();
        // Accounts for the time played from the old position before restartLocked overwrites the
        // anchor.
        syncLocked(now);
        if (playing_) {
            restartLocked(now, position);
            scheduleLocked();
        } else {
            stoppedPos_ = position;
        }
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX) override {
        Guard g(this, "IDirectSoundBuffer::SetFormat");
        if (g.failed) return g.hr;
        // The format is fixed at creation; the cursor arithmetic and the frame alignment of size_
        // rest on it.
        return DSERR_INVALIDCALL;
    }

    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override {
        Guard g(this, "IDirectSoundBuffer::SetVolume");
        if (g.failed) return g.hr;
        if (!(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_CONTROLUNAVAIL;
        if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
        // Frames due by now are handed over at the old volume; the new one applies to frames taken
        // later.
        syncLocked(nowLocked());
        volume_ = volume;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override {
        Guard g(this, "IDirectSoundBuffer::SetPan");
        if (g.failed) return g.hr;
        if (!(flags_ & DSBCAPS_CTRLPAN)) return DSERR_CONTROLUNAVAIL;
        if (pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) return DSERR_INVALIDPARAM;
        // Pan is stored for GetPan and does not enter the samples or the chunk given to the sink,
        // so no sync is needed.
        pan_ = pan;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) override {
        Guard g(this, "IDirectSoundBuffer::SetFrequency");
        if (g.failed) return g.hr;
        if (!(flags_ & DSBCAPS_CTRLFREQUENCY)) return DSERR_CONTROLUNAVAIL;
        // Playback at another rate is not modelled.
        return frequency == 0 || frequency == fmt_.nSamplesPerSec ? DS_OK : DSERR_UNSUPPORTED;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        Guard g(this, "IDirectSoundBuffer::Stop");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        stopLocked();
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) override {
        Guard g(this, "IDirectSoundBuffer::Unlock");
        if (g.failed) return g.hr;
        // Accepts only parts that match an outstanding Lock, which also makes it certain that the
        // pointers used by mark lie inside mem_.
        if (!locks_.unlock(part1, bytes1, part2, bytes2)) return DSERR_INVALIDPARAM;
        syncLocked(nowLocked());
        // What was unlocked counts as written for this lap, except the bytes
        // the device has already taken: between the play and write cursors
        // a write comes too late for this lap and does not count for the next.
        const DWORD play = positionLocked();
        // Length in bytes of the window from the play cursor to what the device has taken.
        const uint64_t taken = static_cast<uint64_t>(takenFrames_ - syncedFrames_) * fmt_.nBlockAlign;
        // Marks one unlocked part. The distance from the play cursor is measured round the ring:
        // with size 1000, play 900 and taken 200, byte 50 is 150 ahead and counts as late, while
        // byte 100 is 200 ahead and becomes fresh.
        auto mark = [&](LPVOID p, DWORD n) {
            if (!p || n == 0) return;
            size_t at = static_cast<size_t>(static_cast<BYTE*>(p) - mem_.data());
            for (size_t i = at; i < at + n; ++i) {
                if (playing_ && (i + size_ - play) % size_ < taken) {
                    ++dev_->stats.lateBytesWritten;
                    continue;
                }
                fresh_[i] = 1;
            }
        };
        mark(part1, bytes1);
        mark(part2, bytes2);
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Restore() override {
        Guard g(this, "IDirectSoundBuffer::Restore");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        if (!lost_) return DS_OK;
        // With restoreFailures_ at 2, two calls return DSERR_BUFFERLOST and the third restores the
        // buffer.
        if (restoreFailures_ > 0) {
            --restoreFailures_;
            return DSERR_BUFFERLOST;
        }
        // Must come before lost_ is cleared, so that the time up to now is still accounted as
        // played while lost.
        syncLocked(nowLocked());
        lost_ = false;
        std::fill(mem_.begin(), mem_.end(), BYTE(0));
        std::fill(fresh_.begin(), fresh_.end(), uint8_t(0));
        // Regions locked before the loss can no longer be unlocked; the application has to lock
        // again and rewrite the zeroed memory.
        locks_.clear();
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
        Guard g(this, "IDirectSoundNotify::SetNotificationPositions");
        if (g.failed) return g.hr;
        if (dead_) return DSERR_NODRIVER;
        // Positions may change only while stopped, so a running timer never rests on an outdated
        // list.
        if (playing_) return DSERR_INVALIDCALL;
        return notes_.set(count, positions, size_);
    }

    // Takes the buffer out of service for good; nothing sets dead_ back. The order matters:
    // syncLocked does nothing once dead_ is set. If the sync already ends a one-shot buffer,
    // stopLocked finds it stopped and the stop events are not fired twice.
    void killLocked() override {
        if (dead_) return;
        syncLocked(nowLocked());
        stopLocked();
        dead_ = true;
    }

    // Leaves playing_ and the timer alone, so a lost buffer's cursor keeps moving. The argument is
    // how many Restore calls fail before one succeeds.
    void loseLocked(int restoreFailures) override {
        if (dead_) return;
        lost_ = true;
        restoreFailures_ = restoreFailures;
    }

    // Moves the play cursor to where it is at `now` (whole steps) and hands
    // everything the write cursor passed to the sink.
    void syncLocked(int64_t now) override {
        if (!playing_ || dead_) return;
        const int64_t ba = fmt_.nBlockAlign;
        const int rate = static_cast<int>(fmt_.nSamplesPerSec);
        const int64_t stepFrames = cursorStepFrames();
        const int64_t elapsed = nsToFrames(now - anchorNs_, rate);
        // Integer division drops the unfinished step: with 480-frame steps, 1000 elapsed frames
        // give 960.
        int64_t target = elapsed / stepFrames * stepFrames;
        // A one-shot buffer's cursor stops at its end, step or not.
        if (!looping_ && elapsed >= endFrames()) target = endFrames();
        if (target < syncedFrames_) return;
        // Runs before the cursor moves and before fresh_ is cleared below, so that stale bytes are
        // judged by their state on this lap.
        takeLocked(target + leadFrames());
        if (target == syncedFrames_) return;
        const uint64_t bytes = static_cast<uint64_t>(target - syncedFrames_) * static_cast<uint64_t>(ba);
        // Read while syncedFrames_ still has its old value: this is where the passed stretch
        // begins.
        const DWORD start = positionLocked();
        std::vector<HANDLE> crossed = notes_.crossed(start, bytes, size_);
        // Passed by the play cursor: whatever is there now is old for the next lap.
        for (uint64_t i = 0; i < bytes; ++i) fresh_[(start + i) % size_] = 0;
        syncedFrames_ = target;
        // A lost buffer plays silence and, as a strict device may, stops
        // notifying: only a restored one sets its position events again.
        if (!lost_)
            for (HANDLE h : crossed) notifyLocked(*dev_, h);
        // Comes after the position events, so events at offsets near the end fire before the stop
        // events.
        if (!looping_ && syncedFrames_ >= endFrames()) stopLocked();
    }

private:
    // Holds core().m until the calling method returns. The mutex is not recursive, so a guarded
    // method must use the Locked helpers and not call another guarded method. The cast gives fault
    // rules the same address findInterface hands out for IDirectSoundBuffer, which can differ from
    // that of the IDirectSoundNotify base.
    struct Guard : CallGuard {
        Guard(SecondaryBuffer* b, const char* call)
            : CallGuard(call, static_cast<IDirectSoundBuffer*>(b), b->dev_->info.guid) {}
    };

    const char* queryCallName() const override { return "IDirectSoundBuffer::QueryInterface"; }
    GUID faultDevice() const override { return dev_->info.guid; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IDirectSoundBuffer) return static_cast<IDirectSoundBuffer*>(this);
        // The notify interface exists only on buffers created with position notification.
        if (iid == IID_IDirectSoundNotify && (flags_ & DSBCAPS_CTRLPOSITIONNOTIFY))
            return static_cast<IDirectSoundNotify*>(this);
        return nullptr;
    }

    // Takes the mutex itself, so the last reference must not be dropped while core().m is held.
    // The timer's callback captures this and the device's list holds a raw pointer, so both have
    // to go before the object does. playing_ is cleared directly, which fires no stop events.
    void lastRelease() override {
        std::lock_guard<std::mutex> l(core().m);
        syncLocked(nowLocked());
        cancelTimerLocked(timer_);
        playing_ = false;
        detachStreamLocked(*dev_, this);
    }

    // The device takes the frames up to `upTo` (counted from the anchor, as
    // the play cursor counts): they go to the sink, stamped with the time the
    // play cursor will pass them.
    void takeLocked(int64_t upTo) {
        // Requires anchorPos_ and size_ to be whole frames, so pieces split at the ring's end are
        // whole frames too. takenFrames_ only grows between restarts, so repeated calls hand over
        // no frame twice.
        const int64_t ba = fmt_.nBlockAlign;
        if (!looping_) upTo = std::min(upTo, endFrames());
        if (upTo <= takenFrames_) return;
        const uint64_t bytes = static_cast<uint64_t>(upTo - takenFrames_) * static_cast<uint64_t>(ba);
        // Volume is in hundredths of a decibel: 0 gives 1.0 and -2000 gives 0.1.
        const double gain = std::pow(10.0, volume_ / 2000.0);
        uint64_t done = 0;
        DWORD p = static_cast<DWORD>((anchorPos_ + static_cast<uint64_t>(takenFrames_) * ba) % size_);
        while (done < bytes) {
            // Stops at the end of the ring: with size 1000, p 900 and 200 bytes to go, the loop
            // makes two pieces of 100, the second from offset 0.
            size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes - done, size_ - p));
            stale_.assign(piece, 0);
            const BYTE* data;
            // Lost pieces are counted as lost and not as stale; their stale flags stay 0.
            if (lost_) {
                zeros_.assign(piece, 0);
                data = zeros_.data();
                dev_->stats.lostBytesPlayed += piece;
            } else {
                data = mem_.data() + p;
                for (size_t i = 0; i < piece; ++i) stale_[i] = fresh_[p + i] ? 0 : 1;
                dev_->stats.staleBytesPlayed += static_cast<uint64_t>(std::count(stale_.begin(), stale_.end(), 1));
            }
            int64_t firstFrame = takenFrames_ + static_cast<int64_t>(done) / ba;
            // The chunk points into mem_ or the scratch vectors, which the next piece overwrites.
            // The sink gets the samples unscaled together with the volume, while the history gets
            // them with the gain applied.
            PlayedChunk chunk{data, piece, stale_.data(), fmt_, serial_, anchorNs_, firstFrame, volume_};
            dev_->sink->played(chunk);
            appendHistoryLocked(data, piece, firstFrame, gain);
            dev_->stats.bytesPlayed += piece;
            done += piece;
            p = static_cast<DWORD>((p + piece) % size_);
        }
        // Moved on only after the loop, since p and firstFrame are counted from the old value.
        takenFrames_ = upTo;
    }

    // The cursor starts (again) at `position`; the device takes the write lead at once.
    void restartLocked(int64_t now, DWORD position) {
        anchorNs_ = now;
        anchorPos_ = position;
        syncedFrames_ = 0;
        takenFrames_ = 0;
        takeLocked(leadFrames());
    }

    // Frames from the anchor to the end of the buffer, comparable with syncedFrames_ and
    // takenFrames_: size 8000, anchor 2000 and 4-byte frames give 1500.
    int64_t endFrames() const { return (static_cast<int64_t>(size_) - anchorPos_) / fmt_.nBlockAlign; }

    // At 44100 Hz a 10 ms step is 441 frames. The minimum of 1 keeps the divisions by this value
    // valid when the configured step is 0 or shorter than a frame.
    int64_t cursorStepFrames() const {
        return std::max<int64_t>(1, static_cast<int64_t>(fmt_.nSamplesPerSec) * dev_->info.cursorStepMs / 1000);
    }

    // Derived from the wrapped byte count, so the device takes less than one lap ahead of the play
    // cursor.
    int64_t leadFrames() const { return leadBytes() / fmt_.nBlockAlign; }

    // Gives the cursor as of the last sync. A one-shot buffer that reached its end would yield
    // size_, which is outside the ring, so it is held at the last frame: 996 for size 1000 with
    // 4-byte frames.
    DWORD positionLocked() const {
        if (!playing_) return stoppedPos_;
        uint64_t p = anchorPos_ + static_cast<uint64_t>(syncedFrames_) * fmt_.nBlockAlign;
        return static_cast<DWORD>(looping_ ? p % size_ : std::min<uint64_t>(p, size_ - fmt_.nBlockAlign));
    }

    DWORD leadBytes() const {
        uint64_t frames = static_cast<uint64_t>(fmt_.nSamplesPerSec) * dev_->info.writeLeadMs / 1000;
        // The remainder keeps the lead inside the ring: 960 frames of 4 bytes are 3840 bytes,
        // which in a 3000-byte buffer become 840.
        return static_cast<DWORD>((frames * fmt_.nBlockAlign) % size_);
    }

    void stopLocked() {
        if (!playing_) return;
        // Must precede clearing playing_, after which positionLocked just returns stoppedPos_.
        stoppedPos_ = positionLocked();
        playing_ = false;
        cancelTimerLocked(timer_);
        notes_.fireStop(*dev_);
    }

    // The next hand-over: when the cursor passes the next notification
    // offset, the end of a one-shot buffer, or after kMaxSyncStepMs.
    void scheduleLocked() {
        cancelTimerLocked(timer_);
        if (!playing_) return;
        const int64_t ba = fmt_.nBlockAlign;
        const int rate = static_cast<int>(fmt_.nSamplesPerSec);
        int64_t step = std::max<int64_t>(1, rate * kMaxSyncStepMs / 1000);
        uint64_t toNote = notes_.bytesToNext(positionLocked(), size_);
        // bytesToNext counts one byte past the offset, and rounding up to frames makes sure the
        // cursor has really passed it: an offset 1000 bytes ahead gives 1001, so 251 frames of 4
        // bytes.
        if (toNote > 0) step = std::min<int64_t>(step, static_cast<int64_t>((toNote + ba - 1) / ba));
        // The cursor moves in whole steps: the next one at or after that.
        const int64_t cursorStep = cursorStepFrames();
        // Rounds up to a cursor step: 251 frames with 480-frame steps become 480.
        step = (step + cursorStep - 1) / cursorStep * cursorStep;
        if (!looping_) {
            int64_t toEnd = endFrames() - syncedFrames_;
            // The end of a one-shot buffer need not fall on a step, in line with the exception in
            // syncLocked: with 300 frames left the timer is set for 300. At least one frame keeps
            // the time moving forward.
            step = std::max<int64_t>(1, std::min(step, toEnd));
        }
        // Counted from the anchor and not from now, so a late timer does not push the later ones
        // back.
        int64_t at = anchorNs_ + framesToNs(syncedFrames_ + step, rate);
        timer_ = addTimerLocked(at, [this] {
            // This timer has fired, so its key is dropped before stopLocked or scheduleLocked
            // could cancel by it. If the sync stops the buffer, scheduleLocked arms nothing and
            // the chain ends.
            timer_ = TimerKey{};
            syncLocked(nowLocked());
            scheduleLocked();
        });
    }

    // Mixes the piece to mono floats: the channels' average times the gain. Stereo samples of 0.5
    // and 0 at gain 0.1 give 0.025.
    void appendHistoryLocked(const BYTE* data, size_t bytes, int64_t firstFrame, double gain) {
        const int channels = fmt_.nChannels;
        const size_t frames = bytes / fmt_.nBlockAlign;
        mono_.resize(frames);
        for (size_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (int c = 0; c < channels; ++c) {
                size_t at = f * fmt_.nBlockAlign + static_cast<size_t>(c) * (fmt_.wBitsPerSample / 8);
                // 16-bit samples are signed and little-endian, so bytes 00 40 (hex) give 16384 /
                // 32768 = 0.5. Otherwise a sample is one unsigned byte centred on 128, where 192
                // gives 0.5.
                if (fmt_.wBitsPerSample == 16)
                    sum += static_cast<int16_t>(static_cast<uint16_t>(data[at] | (data[at + 1] << 8))) / 32768.0;
                else
                    sum += (static_cast<int>(data[at]) - 128) / 128.0;
            }
            mono_[f] = static_cast<float>(sum / channels * gain);
        }
        // The speaker sounds a byte one device latency after the play cursor passed it.
        const int64_t heardAnchorNs = anchorNs_ + static_cast<int64_t>(dev_->info.latencyMs) * 1000000;
        // Only the history uses the shifted anchor; the sink was given anchorNs_ itself. A latency
        // of 30 ms adds 30,000,000 ns.
        appendPlayedLocked(*dev_, heardAnchorNs, firstFrame, static_cast<int>(fmt_.nSamplesPerSec), mono_.data(), frames);
    }

    std::shared_ptr<Device> dev_;
    WAVEFORMATEX fmt_;
    DWORD flags_;
    std::vector<BYTE> mem_;
    // One flag per byte of mem_: 1 from a timely Unlock until the play cursor passes the byte.
    std::vector<uint8_t> fresh_;
    DWORD size_;
    uint64_t serial_;
    bool dead_ = false;
    bool playing_ = false;
    bool looping_ = false;
    bool lost_ = false;
    int restoreFailures_ = 0;
    LONG volume_ = 0;
    LONG pan_ = 0;
    // Virtual time at which the cursor stood at anchorPos_; the two are meaningful only while
    // playing.
    int64_t anchorNs_ = 0;
    DWORD anchorPos_ = 0;
    int64_t syncedFrames_ = 0;  // frames the play cursor passed since the anchor
    int64_t takenFrames_ = 0;   // frames the device took (the write cursor passed)
    // The cursor while stopped, and where the next Play starts; not kept up to date during play.
    DWORD stoppedPos_ = 0;
    NotificationList notes_;
    LockList locks_;
    TimerKey timer_;
    // Scratch space for takeLocked and appendHistoryLocked, kept as members so its memory is
    // reused between pieces.
    std::vector<uint8_t> stale_;
    std::vector<BYTE> zeros_;
    std::vector<float> mono_;
};

// Holds the cooperative level and the primary format. Primary buffers read both through their
// owner on each use, so a change reaches buffers that already exist.
class RenderDevice final : public IDirectSound8, public ComObjectBase {
public:
    // Changes the device's counters, so core().m must be held by the creator. The primary format
    // starts as 16-bit stereo at 22050 Hz: 4 bytes a frame, 88200 bytes a second.
    explicit RenderDevice(std::shared_ptr<Device> dev) : dev_(std::move(dev)) {
        ++dev_->stats.liveObjects;
        primaryFormat_ = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 22050, 22050 * 4, 4, 16, 0};
    }

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer,
                                                LPUNKNOWN outer) override;

    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override {
        CallGuard g("IDirectSound8::SetCooperativeLevel", static_cast<IDirectSound8*>(this), dev_->info.guid);
        if (g.failed) return g.hr;
        if (!dev_->usable()) return DSERR_NODRIVER;
        if (!window || level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY) return DSERR_INVALIDPARAM;
        level_ = level;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return DSERR_ALREADYINITIALIZED; }

    // For the primary buffer (core().m held).
    std::shared_ptr<Device> device() const { return dev_; }
    DWORD levelLocked() const { return level_; }
    // Hands out a reference that PrimaryBuffer::SetFormat writes through, so it must not be used
    // after core().m is released.
    WAVEFORMATEX& primaryFormatLocked() { return primaryFormat_; }

private:
    const char* queryCallName() const override { return "IDirectSound8::QueryInterface"; }
    GUID faultDevice() const override { return dev_->info.guid; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IDirectSound8) return static_cast<IDirectSound8*>(this);
        return nullptr;
    }
    void lastRelease() override {
        std::lock_guard<std::mutex> l(core().m);
        --dev_->stats.liveObjects;
    }

    std::shared_ptr<Device> dev_;
    // Zero is below DSSCL_NORMAL, so the primary format cannot be set until SetCooperativeLevel
    // has succeeded with a sufficient level.
    DWORD level_ = 0;
    WAVEFORMATEX primaryFormat_;
};

// The device's mixing buffer: its format can be set at priority level; it
// holds no data of its own here.
class PrimaryBuffer final : public IDirectSoundBuffer, public ComObjectBase {
public:
    // The reference keeps the raw owner_ pointer valid until lastRelease gives it back.
    PrimaryBuffer(RenderDevice* owner, DWORD flags) : owner_(owner), flags_(flags) { owner_->AddRef(); }

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCaps(DSBCAPS* caps) override {
        Guard g(this, "IDirectSoundBuffer::GetCaps");
        if (g.failed) return g.hr;
        // Reports a tenth of a second of the current primary format, 8820 bytes for the initial
        // one, so the size changes with SetFormat.
        return fillCaps(caps, flags_, owner_->primaryFormatLocked().nAvgBytesPerSec / 10);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override {
        Guard g(this, "IDirectSoundBuffer::GetCurrentPosition");
        if (g.failed) return g.hr;
        if (!play && !write) return DSERR_INVALIDPARAM;
        if (play) *play = 0;
        if (write) *write = 0;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD allocated, LPDWORD written) override {
        Guard g(this, "IDirectSoundBuffer::GetFormat");
        if (g.failed) return g.hr;
        return copyFormat(owner_->primaryFormatLocked(), format, allocated, written);
    }
    HRESULT STDMETHODCALLTYPE GetVolume(LPLONG volume) override {
        Guard g(this, "IDirectSoundBuffer::GetVolume");
        if (g.failed) return g.hr;
        return readControl(flags_, DSBCAPS_CTRLVOLUME, volume, volume_);
    }
    HRESULT STDMETHODCALLTYPE GetPan(LPLONG) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override {
        Guard g(this, "IDirectSoundBuffer::GetStatus");
        if (g.failed) return g.hr;
        if (!status) return DSERR_INVALIDPARAM;
        *status = playing_ ? DSBSTATUS_PLAYING | DSBSTATUS_LOOPING : 0;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(DWORD, DWORD, LPVOID*, LPDWORD, LPVOID*, LPDWORD, DWORD) override {
        Guard g(this, "IDirectSoundBuffer::Lock");
        if (g.failed) return g.hr;
        // There is no memory to hand out, so this is refused at every cooperative level.
        return DSERR_PRIOLEVELNEEDED;
    }
    HRESULT STDMETHODCALLTYPE Play(DWORD, DWORD, DWORD flags) override {
        Guard g(this, "IDirectSoundBuffer::Play");
        if (g.failed) return g.hr;
        // Play without looping is refused, which is why GetStatus can report playing and looping
        // together.
        if (!(flags & DSBPLAY_LOOPING)) return DSERR_INVALIDPARAM;
        playing_ = true;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override {
        Guard g(this, "IDirectSoundBuffer::SetFormat");
        if (g.failed) return g.hr;
        if (!owner_->device()->usable()) return DSERR_NODRIVER;
        if (owner_->levelLocked() < DSSCL_PRIORITY) return DSERR_PRIOLEVELNEEDED;
        if (!format) return DSERR_INVALIDPARAM;
        if (!validPcmFormat(format)) return DSERR_BADFORMAT;
        owner_->primaryFormatLocked() = *format;
        // Only the plain WAVEFORMATEX is kept, so no extra bytes may be announced after it.
        owner_->primaryFormatLocked().cbSize = 0;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override {
        Guard g(this, "IDirectSoundBuffer::SetVolume");
        if (g.failed) return g.hr;
        if (!(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_CONTROLUNAVAIL;
        if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
        volume_ = volume;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPan(LONG) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE Stop() override {
        Guard g(this, "IDirectSoundBuffer::Stop");
        if (g.failed) return g.hr;
        playing_ = false;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID, DWORD, LPVOID, DWORD) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE Restore() override { return DS_OK; }

private:
    struct Guard : CallGuard {
        Guard(PrimaryBuffer* b, const char* call)
            : CallGuard(call, static_cast<IDirectSoundBuffer*>(b), b->owner_->device()->info.guid) {}
    };

    const char* queryCallName() const override { return "IDirectSoundBuffer::QueryInterface"; }
    GUID faultDevice() const override { return owner_->device()->info.guid; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IDirectSoundBuffer) return static_cast<IDirectSoundBuffer*>(this);
        return nullptr;
    }
    // core().m is deliberately not held here: if this is the owner's last reference,
    // RenderDevice::lastRelease locks it, and locking it twice would deadlock.
    void lastRelease() override { owner_->Release(); }

    RenderDevice* owner_;
    DWORD flags_;
    bool playing_ = false;
    // Volume and play state belong to this object, while the format is shared through the owner.
    LONG volume_ = 0;
};

HRESULT STDMETHODCALLTYPE RenderDevice::CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer,
                                                          LPUNKNOWN outer) {
    CallGuard g("IDirectSound8::CreateSoundBuffer", static_cast<IDirectSound8*>(this), dev_->info.guid);
    if (g.failed) return g.hr;
    // Also sets *buffer to null, so the failures after this point leave no old pointer behind.
    HRESULT hr = checkCreateArgs(desc, DSBUFFERDESC_SIZE_WIN32, buffer, outer);
    if (FAILED(hr)) return hr;
    if (!dev_->usable()) return DSERR_NODRIVER;
    if (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) {
        // A primary buffer's size and format come from the device object, so the description must
        // leave both out.
        if (desc->dwBufferBytes != 0 || desc->lpwfxFormat) return DSERR_INVALIDPARAM;
        *buffer = new PrimaryBuffer(this, desc->dwFlags);
        return DS_OK;
    }
    // Rejects partial frames and sizes out of range; the constructor and the cursor arithmetic
    // rely on that and check nothing again. The new buffer also takes the next stream number,
    // which its chunks carry to the sink.
    hr = checkBufferFormat(desc->lpwfxFormat, desc->dwBufferBytes, DSBSIZE_MIN);
    if (FAILED(hr)) return hr;
    *buffer = new SecondaryBuffer(dev_, *desc->lpwfxFormat, desc->dwFlags, desc->dwBufferBytes,
                                  registryLocked().nextStream++);
    return DS_OK;
}

}  // namespace

// The caller must hold core().m, as the constructor needs it, and pass a valid out, which is
// written unchecked.
HRESULT createRenderDeviceLocked(std::shared_ptr<Device> dev, IDirectSound8** out) {
    *out = new RenderDevice(std::move(dev));
    return DS_OK;
}

}  // namespace detail
}  // namespace kivsim
