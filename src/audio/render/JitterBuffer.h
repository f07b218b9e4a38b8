// The decoded frames of one remote stream, ordered by key (milliseconds on the
// channel's key clock), handed out one per tick of the renderer's play clock.
// It can wait for a minimum number of frames before playing, throws frames
// away when too many have piled up or their play time has passed, and conceals
// up to five missing frames in a row.
//
// Keys and the play clock are 32-bit values that may wrap; internally both
// are unwrapped onto 64-bit timelines, so ordering and lag stay right across
// the wrap (consecutive values are assumed less than 2^31 apart).
#pragma once

#include <cstdint>
#include <map>

#include <boost/thread/mutex.hpp>

#include "audio/dsp/AudioFrame.h"
#include "audio/dsp/PacketLossConcealer.h"
#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

class JitterBuffer {
public:
    static constexpr int32_t kFrameLimit = 50;   // hard cap on stored frames
    static constexpr int32_t kConcealLimit = 5;  // concealed pops in a row before silence
    // Play-clock span over which the buffer watches its lowest fill while
    // playing: frames that stayed stored through a whole span beyond what the
    // minimum asks for are surplus delay, shed one frame at a time.
    static constexpr int32_t kTrimWindowMs = 1500;
    // Play clock between two sheds, and how long a shed waits for a quiet
    // frame before it takes whichever frame is due.
    static constexpr int32_t kShedSpacingMs = 280;
    static constexpr int32_t kShedWaitMs = 600;
    // Play clock between two log lines about sheds.
    static constexpr int32_t kShedLogMs = 5000;
    // How long after packets were found missing the buffer keeps the frame
    // that forward error correction waits for.
    static constexpr int32_t kLossMemoryMs = 5000;
    // Span of play clock over which the buffer takes the lowest lead of the
    // packets on their slots: a lead that shrinks span after span is a
    // sender whose clock runs slow, and a frame is added, in a quiet moment,
    // before the buffer runs dry.
    static constexpr int32_t kDriftSpanMs = 500;

    JitterBuffer();
    virtual ~JitterBuffer();
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Stores a frame under the key (replacing one stored under the same key).
    // A key not newer than the last delivered one is refused as too late.
    void push(int32_t key, const AudioFramePtr& frame);

    // The frame due at this play clock, a concealment frame, or nothing
    // (out is left empty).
    void pop(int32_t playClock, AudioFramePtr& out);

    bool contains(int32_t key);

    // Whether a frame under this key would still play in its turn: it is
    // newer than every frame handed out so far, even across a run-dry (which
    // lets the buffer accept any key again).
    bool stillToPlay(int32_t key);

    // Sets the two limits in frames. Takes no lock: callers hold the channel
    // manager's lock, which is also held around every pop.
    void setBufferSize(int32_t minFrames, int32_t maxFrames);

    // Packets of the stream that have arrived but are held back upstream for
    // reordering; they play before anything newer, so the surplus shed counts
    // them with the stored frames. No lock, as for setBufferSize.
    void setHeldBack(int32_t packets) { heldBack_ = packets > 0 ? packets : 0; }

    // Packet time × stored frames, in milliseconds.
    int32_t bufferedDuration();

    // Empties the buffer and returns it to waiting with the default limits.
    // Counters and concealment state stay.
    void reset();

    // Set-up by the owning channel: the stream format, the bytes of one frame
    // (size of a concealment frame) and the concealer's channels and rate.
    void configure(const AudioCodecInfo& format, int32_t frameBytes);

    int32_t framesReceived();
    int32_t framesDelivered();
    int32_t framesTooLate();
    int32_t framesSkipped();
    int32_t heldFrames();
    // The stored frames it will play before it needs more: none while it
    // waits to fill its minimum.
    int32_t framesToPlay();
    int32_t minBufferFrames() const { return minBufferFrames_; }
    int32_t maxBufferFrames() const { return maxBufferFrames_; }
    // Play clock minus key of the frame the buffer is anchored to (-1 before
    // the first anchor).
    int64_t playOffset();
    int32_t frameBytes();

protected:
    // The owning channel found packets missing from the stream: for a while
    // the buffer keeps one frame more than the minimum needs, the wait that
    // rebuilding a lost frame from the next packet takes.
    void noteLoss();

    // Stores a frame the owning channel made by concealment for a key that
    // never arrived. Once the buffer plays on an anchor, such a frame for a
    // slot the buffer has already concealed itself is refused as too late:
    // played now it would only push every later frame back by one slot.
    void pushConcealment(int32_t key, const AudioFramePtr& frame);

    // Moves the whole key timeline (stored frames, last delivered key and the
    // anchor) by delta, so that frames keyed after a re-base of the stream's
    // timestamps follow the ones keyed before it.
    void shiftKeys(int32_t delta);

private:
    typedef std::map<int64_t, AudioFramePtr> FrameMap;

    void store(int32_t key, const AudioFramePtr& frame, bool concealment);
    void watchDrift(int64_t now);
    bool insertBeforeDue(int64_t now);
    void forgetLeads();
    bool quiet(double level) const { return level <= 0.3 * playedLevel_ || level < 30; }
    void logAdjustment(int64_t now, const char* format, int32_t& unlogged, int64_t& lastLog, bool& logged);
    int64_t unwrapKey(int32_t key) const;
    int64_t unwrapClock(int32_t clock) const;
    void eraseOldest();
    void anchorOnOldest(int64_t now);
    void countLateEvent(int64_t now);
    void watchSurplus(int64_t now, int32_t minFrames);
    bool shedDueFrame(int64_t now, int32_t minFrames);
    static double frameLevel(const AudioFrame& frame);
    AudioFramePtr concealmentFrame();

    FrameMap frames_;
    boost::mutex lock_;
    AudioCodecInfo format_;
    int32_t frameBytes_ = 0;
    int32_t lateRun_ = 0;
    bool hasLastKey_ = false;  // a frame was delivered since the last re-anchor
    int64_t lastKey_ = 0;
    bool anyPlayed_ = false;    // a frame was ever delivered
    int64_t newestPlayed_ = 0;  // the newest key ever delivered
    int64_t playOffset_ = -1;  // play clock minus key of the anchor frame
    bool anchored_ = false;    // playOffset_ holds an anchor (none before the first, or after a reset)
    PacketLossConcealer concealer_;
    AudioFramePtr lastFrame_;  // the last frame handed out
    // Concealment frames made once and handed out again whenever nobody but
    // the buffer holds them any more, so that concealing allocates nothing
    // on the play thread in steady state.
    static constexpr size_t kConcealPool = 4;
    AudioFramePtr concealPool_[kConcealPool];
    int32_t framesReceived_ = 0;
    int32_t framesDelivered_ = 0;
    int32_t framesTooLate_ = 0;
    int32_t framesSkipped_ = 0;
    bool buffering_ = true;
    bool ranDry_ = false;  // waiting because it ran dry on an anchor (not since a reset)
    int32_t concealRun_ = 0;
    int32_t minBufferFrames_ = 0;
    int32_t maxBufferFrames_ = 25;
    bool sizeLogged_ = false;
    uint32_t lastSizeLogTime_ = 0;
    // Lowest number of frames left stored after a pop since trimStart_ (-1:
    // the span has not started, or the buffer waited or ran dry in it).
    int64_t trimStart_ = 0;
    int64_t lowestFill_ = -1;
    int32_t heldBack_ = 0;  // packets held back upstream (setHeldBack)
    // Surplus frames still to shed, when the last shed was, since when a shed
    // has waited for a quiet frame, and the level of the frames played.
    int64_t surplus_ = 0;
    bool backlog_ = false;
    bool lossSeen_ = false;
    int64_t lastLoss_ = 0;  // play clock when packets were last found missing  // playing down a backlog that came in while waiting
    int64_t lastShed_ = 0;
    int64_t shedWaitStart_ = -1;
    double playedLevel_ = 0;
    int32_t shedsUnlogged_ = 0;
    int64_t lastShedLog_ = 0;
    bool shedLogged_ = false;

    // A sender whose clock runs slow: how far ahead of its slot each packet
    // came (ms on the render clock), the lowest and highest in this span,
    // how the lowest came down span after span, and a frame owed to the
    // timeline.
    int64_t popRenderMs_ = 0;  // render clock at the last pop
    bool popSeen_ = false;
    int64_t leadSpanStart_ = -1;
    int64_t leadLowest_ = 0;
    int64_t leadHighest_ = 0;
    bool leadSeen_ = false;
    int64_t leadFirst_ = 0;     // the lowest lead of the first span it has come down from
    int64_t leadPrevious_ = 0;  // and of the last span
    int32_t leadSpans_ = 0;
    bool insertOwed_ = false;
    bool insertSeen_ = false;
    int64_t lastInsert_ = 0;  // play clock when a frame was last added
    int64_t insertWaitStart_ = -1;
    int32_t insertsUnlogged_ = 0;
    int64_t lastInsertLog_ = 0;
    bool insertLogged_ = false;

    // References for unwrapping: the last unwrapped key pushed and play clock seen.
    int64_t keyRef_ = 0;
    int64_t clockRef_ = 0;
};

}  // namespace KivVoice
