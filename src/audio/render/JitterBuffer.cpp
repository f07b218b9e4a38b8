#include "audio/render/JitterBuffer.h"

#include <algorithm>
#include <iterator>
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

void JitterBuffer::push(int32_t key, const AudioFramePtr& frame) { store(key, frame, false); }

void JitterBuffer::pushConcealment(int32_t key, const AudioFramePtr& frame) { store(key, frame, true); }

void JitterBuffer::store(int32_t key, const AudioFramePtr& frame, bool concealment) {
    boost::mutex::scoped_lock guard(lock_);
    bump(framesReceived_);
    const int64_t k = unwrapKey(key);
    // The slot of a concealed key has passed when the last pop found it due
    // (or overdue) on the anchor in force; that pop concealed it already.
    const bool slotPassed = concealment && anchored_ && k + playOffset_ <= clockRef_;
    if ((!hasLastKey_ || k > lastKey_) && !slotPassed) {
        // How far ahead of its slot a frame came: the pops to its slot, one
        // packet time of render clock each, less the time since the last pop.
        // A frame rebuilt from the next packet comes a frame later than its
        // slot's packet would have; a span with one is no even span.
        if (!concealment && popSeen_ && anchored_) {
            const int64_t lead = (k + playOffset_ - clockRef_) - (renderClockMs() - popRenderMs_);
            leadLowest_ = leadSeen_ ? std::min(leadLowest_, lead) : lead;
            leadHighest_ = leadSeen_ ? std::max(leadHighest_, lead) : lead;
            leadSeen_ = true;
        }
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
    if (frames_.empty()) return;
    const int64_t offset = now - frames_.begin()->first;
    if (!anchored_ || offset != playOffset_) forgetLeads();
    playOffset_ = offset;
    anchored_ = true;
}

void JitterBuffer::forgetLeads() {
    leadSpanStart_ = -1;
    leadSeen_ = false;
    leadSpans_ = 0;
    insertOwed_ = false;
    insertWaitStart_ = -1;
}

// A sender whose clock is slower than the play clock makes its packets come
// a little later on their slots with every frame, until one comes too late
// and the buffer runs dry, wherever the speech is. The lead of the packets
// on their slots is watched over short spans since the anchor was set: when
// its lowest has come down span after span, evenly within each (drift, not
// jitter), by a quarter of a frame or more in all, and going on like that
// will be nearly gone within two more spans, one frame is owed to the
// timeline. It is added in a quiet moment before the buffer runs dry.
void JitterBuffer::watchDrift(int64_t now) {
    if (leadSpanStart_ < 0 || now < leadSpanStart_) {
        leadSpanStart_ = now;
        leadSeen_ = false;
        return;
    }
    if (now - leadSpanStart_ < kDriftSpanMs) return;
    leadSpanStart_ = now;
    const int64_t packetTime = format_.packetTime > 0 ? format_.packetTime : 40;
    const bool even = leadSeen_ && leadHighest_ - leadLowest_ <= packetTime / 2;
    leadSeen_ = false;
    if (!even) {  // nothing to judge by, or jitter
        leadSpans_ = 0;
        return;
    }
    // A lowest lead that went up by more than the clocks' grain starts over.
    if (leadSpans_ == 0 || leadLowest_ > leadPrevious_ + 2) {
        leadFirst_ = leadLowest_;
        leadSpans_ = 0;
    }
    leadPrevious_ = leadLowest_;
    leadSpans_ += 1;
    const int64_t shrunk = leadFirst_ - leadLowest_;
    if (insertOwed_ || leadSpans_ < 2 || shrunk < packetTime / 4) return;
    const int64_t perSpan = shrunk / (leadSpans_ - 1);
    if (leadLowest_ - 2 * perSpan < packetTime / 4) insertOwed_ = true;
}

// Adds the owed frame before the one due now: the timeline moves one slot
// later and this pop conceals, continuing the frame played last. It waits
// for that frame to be quiet, as long as a shed waits for a quiet frame, and
// never starts in the middle of a concealment.
bool JitterBuffer::insertBeforeDue(int64_t now) {
    if (!insertOwed_ || !lastFrame_ || concealRun_ != 0) return false;
    if (insertWaitStart_ < 0) insertWaitStart_ = now;
    if (!quiet(frameLevel(*lastFrame_)) && now - insertWaitStart_ < kShedWaitMs) return false;
    playOffset_ += format_.packetTime;
    forgetLeads();
    insertSeen_ = true;
    lastInsert_ = now;
    logAdjustment(now, "Added frame for a slow sender: %d, held: %d, min: %d", insertsUnlogged_, lastInsertLog_,
                  insertLogged_);
    return true;
}

void JitterBuffer::logAdjustment(int64_t now, const char* format, int32_t& unlogged, int64_t& lastLog,
                                 bool& logged) {
    unlogged += 1;
    if (logged && now - lastLog < kShedLogMs) return;
    Logger::LogA(1, "MediaEngine", format, unlogged, static_cast<int>(frames_.size()), minBufferFrames_);
    unlogged = 0;
    lastLog = now;
    logged = true;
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
// minimum leaves that many frames to shed. They go one at a time, spaced
// out, each taken where the audio is quiet when it can be: the delay comes
// down without cutting into words, and the cushion never falls below the
// minimum, so packets still in flight are not made late. Packets held back
// upstream for reordering count with the stored frames: while the hold waits
// on a missing packet the buffer itself runs low, yet the delay is the same.
void JitterBuffer::watchSurplus(int64_t now, int32_t minFrames) {
    if (lowestFill_ < 0 || now < trimStart_) {  // a new span starts with this pop
        trimStart_ = now;
        lowestFill_ = std::numeric_limits<int64_t>::max();
        return;
    }
    if (now - trimStart_ < kTrimWindowMs) return;
    // The minimum counts the frame being played: a buffer that starts on
    // `minFrames` frames keeps `minFrames - 1` after that pop. Whatever stayed
    // above that through the whole span was never needed, except one frame
    // while the stream loses packets (the next packet, which rebuilds a lost
    // one, must be there when the lost one is due) or after a frame was added
    // for a slow sender (the drift itself takes that one back).
    const bool lossLately = lossSeen_ && now - lastLoss_ < kLossMemoryMs;
    const bool insertLately = insertSeen_ && now - lastInsert_ < kLossMemoryMs;
    const int64_t reserve = lossLately || insertLately ? 1 : 0;
    surplus_ = std::max<int64_t>(backlog_ ? surplus_ : 0, lowestFill_ - (minFrames - 1) - reserve);
    trimStart_ = now;
    lowestFill_ = std::numeric_limits<int64_t>::max();
}

// Mean magnitude of a frame, from every eighth sample: enough to tell a pause
// from speech, and cheap on the play thread.
double JitterBuffer::frameLevel(const AudioFrame& frame) {
    const size_t n = frame.sampleCount();
    if (n == 0) return 0;
    const int16_t* s = frame.samples();
    int64_t sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < n; i += 8, ++count) sum += s[i] < 0 ? -static_cast<int32_t>(s[i]) : s[i];
    return static_cast<double>(sum) / static_cast<double>(count);
}

// Drops the frame due now when a shed is owed, the frame after it follows
// without a gap in the keys (so the anchor does not jump over missing
// audio), and either the due frame is quiet against what was played lately
// or the shed has waited long enough. The next frame then plays in its place.
bool JitterBuffer::shedDueFrame(int64_t now, int32_t minFrames) {
    if (surplus_ <= 0 || now - lastShed_ < kShedSpacingMs) return false;
    if (static_cast<int64_t>(frames_.size()) <= static_cast<int64_t>(minFrames)) return false;
    const auto due = frames_.begin();
    const auto next = std::next(due);
    const int64_t step = format_.packetTime > 0 ? format_.packetTime : 40;
    if (next->first - due->first != step) return false;
    if (shedWaitStart_ < 0) shedWaitStart_ = now;
    const double level = due->second ? frameLevel(*due->second) : 0;
    if (!quiet(level) && now - shedWaitStart_ < kShedWaitMs) return false;

    eraseOldest();
    bump(framesSkipped_);
    anchorOnOldest(now);
    surplus_ -= 1;
    lastShed_ = now;
    shedWaitStart_ = -1;
    logAdjustment(now, "Shed surplus frames: %d, held: %d, min: %d", shedsUnlogged_, lastShedLog_, shedLogged_);
    return true;
}

void JitterBuffer::pop(int32_t playClock, AudioFramePtr& out) {
    boost::mutex::scoped_lock guard(lock_);
    const int64_t now = unwrapClock(playClock);
    clockRef_ = now;
    const int32_t minFrames = minBufferFrames_;
    // The leads of packets on their slots are only watched by a sized
    // buffer; an unsized one reads no clock for them.
    popSeen_ = minFrames > 0;
    if (popSeen_) popRenderMs_ = renderClockMs();
    const int32_t maxFrames = maxBufferFrames_;
    const int64_t packetTime = format_.packetTime;

    // A buffer that ran dry on an anchor keeps it while the next frame is
    // early or due on it: the slots it concealed were missing packets, not
    // late ones, and the frames after them came in time for their own
    // slots. Anchoring on them now would play them early, and the packets
    // still in flight behind them would come too late for the new timeline.
    // A frame far ahead of its slot means the key clock jumped: it anchors
    // afresh, as one that came late does.
    bool resumed = false;
    bool started = false;
    if (buffering_ && minFrames > 0 && ranDry_ && !frames_.empty()) {
        const int64_t lag = (now - playOffset_) - frames_.begin()->first;
        if (lag < packetTime && lag >= -static_cast<int64_t>(maxFrames) * packetTime) {
            if (lag >= 0) {
                buffering_ = false;
                started = true;
            }
            resumed = true;
        }
    }
    if (!resumed && buffering_ && minFrames > 0 && static_cast<int64_t>(frames_.size()) >= minFrames) {
        anchorOnOldest(now);
        buffering_ = false;
        started = true;
    }
    // More than the maximum came in while the buffer waited: the path
    // stalled and has delivered its backlog at once. That backlog is the
    // speech of the stall; it plays, and the delay it brings is shed frame by
    // frame instead of cutting the backlog out in one piece, whether the
    // buffer plays on its anchor or anchors afresh. How much of it is surplus
    // is measured over the spans that follow, against the minimum then in
    // force: the sizing raises it after a stall, and frames shed before it
    // does are only waited for again.
    if (started && static_cast<int64_t>(frames_.size()) > maxFrames) backlog_ = true;
    if (backlog_ && (buffering_ || (surplus_ <= 0 && static_cast<int64_t>(frames_.size()) <= maxFrames))) backlog_ = false;
    // With no minimum the buffer re-anchors on its oldest frame at every pop,
    // so that frame is always due.
    if (minFrames == 0 && !frames_.empty()) anchorOnOldest(now);
    // Only a sized buffer (a minimum set) sheds surplus: without one every
    // frame stored is played, as a stream that queues its audio ahead expects.
    if (minFrames > 0 && !buffering_) {
        watchSurplus(now, minFrames);
        watchDrift(now);
    }

    bool delivered = false;
    bool waiting = false;
    for (;;) {
        if (minFrames != 0 && buffering_) {
            waiting = true;
            break;
        }
        if (frames_.empty()) break;

        const int64_t held = static_cast<int64_t>(frames_.size());
        if (held > maxFrames && !backlog_) {
            int64_t n = held - maxFrames + maxFrames / 2;
            if (n > held) n = held;
            // A sized buffer that piles above its maximum while playing (a
            // burst, or a maximum the sizing has just lowered) sheds what the
            // cut would take one frame at a time, unless the pile runs away
            // beyond twice the maximum.
            if (minFrames > 0 && held <= 2 * static_cast<int64_t>(maxFrames)) {
                backlog_ = true;
                surplus_ = std::max(surplus_, n);
                continue;
            }
            Logger::LogA(0, "MediaEngine", "Skip %d ==>>", static_cast<int>(n));
            for (int64_t i = 0; i < n; ++i) eraseOldest();
            bump(framesSkipped_, static_cast<int32_t>(n));
            anchorOnOldest(now);
            hasLastKey_ = false;
            continue;
        }

        auto oldest = frames_.begin();
        int64_t lag = (now - playOffset_) - oldest->first;
        if (lag >= 0 && lag <= packetTime && minFrames > 0 && !buffering_ && shedDueFrame(now, minFrames)) {
            oldest = frames_.begin();
            lag = (now - playOffset_) - oldest->first;
        }
        if (lag >= 0 && lag <= packetTime && minFrames > 0 && !buffering_ && insertBeforeDue(now)) break;
        if (lag >= 0 && lag <= packetTime) {
            lastKey_ = oldest->first;
            hasLastKey_ = true;
            if (!anyPlayed_ || lastKey_ > newestPlayed_) newestPlayed_ = lastKey_;
            anyPlayed_ = true;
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
        if (minFrames > 0) {
            buffering_ = true;
            ranDry_ = anchored_;
        }
        hasLastKey_ = false;
    }
    if (waiting || !delivered) {
        lowestFill_ = -1;  // no surplus in a span that waited or had nothing due
        surplus_ = 0;
        shedWaitStart_ = -1;
    } else if (lowestFill_ >= 0) {
        lowestFill_ = std::min(lowestFill_, static_cast<int64_t>(frames_.size()) + heldBack_);
    }

    const int32_t channels = format_.channels > 0 ? format_.channels : 1;
    if (delivered) {
        AudioFrame& frame = *out;
        const int32_t samplesPerChannel = static_cast<int32_t>(frame.bytes() / 2 / channels);
        playedLevel_ = 0.9 * playedLevel_ + 0.1 * frameLevel(frame);
        concealer_.onGoodFrame(frame.samples(), samplesPerChannel, static_cast<int32_t>(lastKey_));
        concealRun_ = 0;
    } else if (lastFrame_ && concealRun_ < kConcealLimit) {
        AudioFramePtr frame = concealmentFrame();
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

// A frame of frameBytes zero bytes with timestamp 0 that no one else holds:
// one of the pool's when a pool frame is free (held by nobody but the pool
// and perhaps lastFrame_, which only marks that something was handed out).
AudioFramePtr JitterBuffer::concealmentFrame() {
    const size_t bytes = static_cast<size_t>(frameBytes_ > 0 ? frameBytes_ : 0);
    for (AudioFramePtr& slot : concealPool_) {
        if (!slot) continue;
        const long holders = slot.use_count() - (lastFrame_ == slot ? 1 : 0);
        if (holders != 1) continue;
        slot->data.assign(bytes, 0);
        slot->timestamp = 0;
        return slot;
    }
    AudioFramePtr frame = boost::make_shared<AudioFrame>(bytes);
    frame->data.assign(bytes, 0);
    return frame;
}

void JitterBuffer::noteLoss() {
    boost::mutex::scoped_lock guard(lock_);
    lossSeen_ = true;
    lastLoss_ = clockRef_;
}

bool JitterBuffer::contains(int32_t key) {
    boost::mutex::scoped_lock guard(lock_);
    return frames_.count(unwrapKey(key)) != 0;
}

bool JitterBuffer::stillToPlay(int32_t key) {
    boost::mutex::scoped_lock guard(lock_);
    // The last key delivered is never above the newest one ever delivered.
    return !anyPlayed_ || unwrapKey(key) > newestPlayed_;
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
    ranDry_ = false;
    playOffset_ = -1;
    anchored_ = false;
    forgetLeads();
    hasLastKey_ = false;
    lowestFill_ = -1;
    heldBack_ = 0;
    surplus_ = 0;
    shedWaitStart_ = -1;
    backlog_ = false;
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
    // The concealment frames are made here, on the host's thread, so that the
    // play thread finds them ready.
    const size_t bytes = static_cast<size_t>(frameBytes > 0 ? frameBytes : 0);
    for (AudioFramePtr& slot : concealPool_) {
        if (!slot || slot.use_count() != 1 || slot->data.capacity() < bytes) slot = boost::make_shared<AudioFrame>(bytes);
    }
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
    newestPlayed_ += delta;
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

int32_t JitterBuffer::framesToPlay() {
    boost::mutex::scoped_lock guard(lock_);
    if (buffering_ && minBufferFrames_ > 0) return 0;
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
