#include "audio/render/JitterBuffer.h"

#include <algorithm>
#include <limits>

#include "audio/render/RenderClock.h"
#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// Counters only grow; past the int32 range they wrap instead of overflowing.
inline void bump(int32_t& counter, int32_t by = 1) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(by));
}

// The value nearest to the reference whose low 32 bits are `value`.
inline int64_t unwrapNear(int64_t reference, int32_t value) {
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(reference));
    return reference + diff;
}

}  // namespace

JitterBuffer::JitterBuffer() = default;

JitterBuffer::~JitterBuffer() = default;

int64_t JitterBuffer::unwrapKey(int32_t key) const { return unwrapNear(keyRef_, key); }

int64_t JitterBuffer::unwrapClock(int32_t clock) const { return unwrapNear(clockRef_, clock); }

void JitterBuffer::push(int32_t key, const AudioFramePtr& frame) {
    boost::mutex::scoped_lock guard(lock_);
    bump(framesReceived_);
    const int64_t k = unwrapKey(key);
    if (!hasLastKey_ || k > lastKey_) {
        frames_[k] = frame ? frame : boost::make_shared<AudioFrame>();
        keyRef_ = k;
        while (static_cast<int32_t>(frames_.size()) > kFrameLimit) {
            eraseOldest();
            bump(framesSkipped_);
        }
    } else {
        bump(framesTooLate_);
    }
}

void JitterBuffer::eraseOldest() { frames_.erase(frames_.begin()); }

void JitterBuffer::anchorOnOldest(int64_t now) {
    if (!frames_.empty()) playOffset_ = now - frames_.begin()->first;
}

void JitterBuffer::countLateEvent(int64_t now) {
    lateRun_ += 1;
    if (lateRun_ > 10) {
        lateRun_ = 0;
        anchorOnOldest(now);
        hasLastKey_ = false;
    }
}

// While playing, the frames left stored after each pop are the cushion the
// minimum asks for plus whatever piled up when a burst arrived or the buffer
// was re-anchored on a late frame. Nothing else takes that pile away while it
// stays below the maximum, so a span in which the fill never came down to the
// minimum skips the surplus at once and re-anchors on the new oldest frame.
void JitterBuffer::trimSurplus(int64_t now, int32_t minFrames) {
    if (lowestFill_ < 0 || now < trimStart_) {  // a new span starts with this pop
        trimStart_ = now;
        lowestFill_ = std::numeric_limits<int64_t>::max();
        return;
    }
    if (now - trimStart_ < kTrimWindowMs) return;
    int64_t surplus = lowestFill_ - minFrames;
    const int64_t held = static_cast<int64_t>(frames_.size());
    if (surplus > held - 1) surplus = held - 1;
    if (surplus > 0) {
        Logger::LogA(0, "MediaEngine", "Skip %d ==>>", static_cast<int>(surplus));
        for (int64_t i = 0; i < surplus; ++i) eraseOldest();
        bump(framesSkipped_, static_cast<int32_t>(surplus));
        anchorOnOldest(now);
        hasLastKey_ = false;
    }
    trimStart_ = now;
    lowestFill_ = std::numeric_limits<int64_t>::max();
}

void JitterBuffer::pop(int32_t playClock, AudioFramePtr& out) {
    boost::mutex::scoped_lock guard(lock_);
    const int64_t now = unwrapClock(playClock);
    clockRef_ = now;
    const int32_t minFrames = minBufferFrames_;
    const int32_t maxFrames = maxBufferFrames_;
    const int64_t packetTime = format_.packetTime;

    if (buffering_ && minFrames > 0 && static_cast<int64_t>(frames_.size()) >= minFrames) {
        anchorOnOldest(now);
        buffering_ = false;
    }
    // With no minimum the buffer re-anchors on its oldest frame at every pop,
    // so that frame is always due.
    if (minFrames == 0 && !frames_.empty()) anchorOnOldest(now);
    // Only a sized buffer (a minimum set) sheds surplus: without one every
    // frame stored is played, as a stream that queues its audio ahead expects.
    if (minFrames > 0 && !buffering_) trimSurplus(now, minFrames);

    bool delivered = false;
    bool waiting = false;
    for (;;) {
        if (minFrames != 0 && buffering_) {
            waiting = true;
            break;
        }
        if (frames_.empty()) break;

        const int64_t held = static_cast<int64_t>(frames_.size());
        if (held > maxFrames) {
            int64_t n = held - maxFrames + maxFrames / 2;
            if (n > held) n = held;
            Logger::LogA(0, "MediaEngine", "Skip %d ==>>", static_cast<int>(n));
            for (int64_t i = 0; i < n; ++i) eraseOldest();
            bump(framesSkipped_, static_cast<int32_t>(n));
            anchorOnOldest(now);
            hasLastKey_ = false;
            continue;
        }

        const auto oldest = frames_.begin();
        const int64_t lag = (now - playOffset_) - oldest->first;
        if (lag >= 0 && lag <= packetTime) {
            lastKey_ = oldest->first;
            hasLastKey_ = true;
            out = oldest->second;
            lastFrame_ = oldest->second;
            bump(framesDelivered_);
            frames_.erase(oldest);
            delivered = true;
            break;
        }
        if (lag > packetTime) {
            // Its play time has passed by more than one packet: one late frame
            // is discarded per pop.
            Logger::LogA(0, "MediaEngine", "Wait buffer<<==");
            eraseOldest();
            bump(framesSkipped_);
            countLateEvent(now);
            break;
        }
        // Early: its play time has not come yet.
        bool erased = false;
        if (held > minFrames) {
            eraseOldest();
            bump(framesSkipped_);
            erased = true;
        }
        countLateEvent(now);
        if (!erased) break;
    }

    if (!waiting && !buffering_ && frames_.empty()) {
        if (minFrames > 0) buffering_ = true;
        hasLastKey_ = false;
    }
    if (waiting || !delivered) {
        lowestFill_ = -1;  // no surplus in a span that waited or had nothing due
    } else if (lowestFill_ >= 0) {
        lowestFill_ = std::min(lowestFill_, static_cast<int64_t>(frames_.size()));
    }

    const int32_t channels = format_.channels > 0 ? format_.channels : 1;
    if (delivered) {
        AudioFrame& frame = *out;
        const int32_t samplesPerChannel = static_cast<int32_t>(frame.bytes() / 2 / channels);
        concealer_.onGoodFrame(frame.samples(), samplesPerChannel, static_cast<int32_t>(lastKey_));
        concealRun_ = 0;
    } else if (lastFrame_ && concealRun_ < kConcealLimit) {
        AudioFramePtr frame = boost::make_shared<AudioFrame>();
        frame->data.assign(static_cast<size_t>(frameBytes_ > 0 ? frameBytes_ : 0), 0);
        concealer_.conceal(frame->samples(), static_cast<int32_t>(frame->bytes() / 2 / channels));
        out = frame;
        lastFrame_ = frame;
        concealRun_ += 1;
    } else {
        if (concealRun_ == kConcealLimit) {
            concealer_.reset();
            concealer_.init(format_.channels, format_.sampleRate);
        }
        if (concealRun_ < std::numeric_limits<int32_t>::max()) concealRun_ += 1;
    }
}

bool JitterBuffer::contains(int32_t key) {
    boost::mutex::scoped_lock guard(lock_);
    return frames_.count(unwrapKey(key)) != 0;
}

void JitterBuffer::setBufferSize(int32_t minFrames, int32_t maxFrames) {
    if (minFrames != minBufferFrames_ || maxFrames != maxBufferFrames_) {
        const uint32_t now = wallClockSeconds();
        if (!sizeLogged_ || now - lastSizeLogTime_ > 5) {
            Logger::LogA(0, "MediaEngine", "Set Buffer size, min: %u, max: %u", static_cast<unsigned>(minFrames),
                         static_cast<unsigned>(maxFrames));
            lastSizeLogTime_ = now;
            sizeLogged_ = true;
        }
    }
    minBufferFrames_ = minFrames;
    maxBufferFrames_ = maxFrames;
}

int32_t JitterBuffer::bufferedDuration() {
    boost::mutex::scoped_lock guard(lock_);
    return static_cast<int32_t>(static_cast<int64_t>(format_.packetTime) * static_cast<int64_t>(frames_.size()));
}

void JitterBuffer::reset() {
    boost::mutex::scoped_lock guard(lock_);
    frames_.clear();
    buffering_ = true;
    playOffset_ = -1;
    hasLastKey_ = false;
    lowestFill_ = -1;
    minBufferFrames_ = 0;
    maxBufferFrames_ = 25;
}

void JitterBuffer::configure(const AudioCodecInfo& format, int32_t frameBytes) {
    boost::mutex::scoped_lock guard(lock_);
    if (format.channels != format_.channels || format.sampleRate != format_.sampleRate) {
        // Concealment state of another channel count or rate is of no use.
        concealer_.reset();
        lastFrame_.reset();
        concealRun_ = 0;
    }
    format_ = format;
    frameBytes_ = frameBytes;
    concealer_.init(format.channels, format.sampleRate);
}

void JitterBuffer::shiftKeys(int32_t delta) {
    boost::mutex::scoped_lock guard(lock_);
    if (delta == 0) return;
    FrameMap shifted;
    for (auto& item : frames_) {
        const int64_t key = item.first + delta;
        if (item.second) item.second->timestamp = static_cast<int32_t>(key);
        shifted.emplace_hint(shifted.end(), key, item.second);
    }
    frames_.swap(shifted);
    lastKey_ += delta;
    playOffset_ -= delta;
    keyRef_ += delta;
}

int32_t JitterBuffer::framesReceived() {
    boost::mutex::scoped_lock guard(lock_);
    return framesReceived_;
}

int32_t JitterBuffer::framesDelivered() {
    boost::mutex::scoped_lock guard(lock_);
    return framesDelivered_;
}

int32_t JitterBuffer::framesTooLate() {
    boost::mutex::scoped_lock guard(lock_);
    return framesTooLate_;
}

int32_t JitterBuffer::framesSkipped() {
    boost::mutex::scoped_lock guard(lock_);
    return framesSkipped_;
}

int32_t JitterBuffer::heldFrames() {
    boost::mutex::scoped_lock guard(lock_);
    return static_cast<int32_t>(frames_.size());
}

int64_t JitterBuffer::playOffset() {
    boost::mutex::scoped_lock guard(lock_);
    return playOffset_;
}

int32_t JitterBuffer::frameBytes() {
    boost::mutex::scoped_lock guard(lock_);
    return frameBytes_;
}

}  // namespace KivVoice
