// Enhancement filter built on the module's own speech preprocessor: each
// captured frame is cleaned of stationary noise (and, with the full settings,
// of residual echo, with reverberation handling and an optional gain), and for
// mono streams the loudspeaker's echo is first cancelled with the acoustic
// echo canceller, using as far-end signal the audio that the play thread
// stored in the store of played audio for the same format.
//
// The filter clears the frame's levels record when it runs, so whatever a
// filter of lower priority wrote there is gone.
//
// Locking: onProcess runs under the filter's own lock (the base's process);
// setFlags, setFrameFormat and reset take that lock too, so they may be called
// from host threads at any time. stateLock guards the echo canceller and the
// mono preprocessor state while they work; it is never held together with the
// locks of the store of played audio.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

struct SpeexPreprocessorState;
struct SpeexEchoCancellerState;

class SpeexPreprocessor : public KivVoiceCaptureFilterBase {
public:
    // Bits of the flags.
    enum : int32_t {
        kFlagAutoGain = 1,         // the preprocessor's automatic gain control
        kFlagEchoCancellation = 2  // cancel the echo of played audio (mono streams)
    };
    // Frames after which the preprocessor and the echo canceller start afresh
    // (160 hours of 40 ms frames).
    static constexpr int32_t kRestartAfterFrames = 14400000;

    // Priority "speex_priority", active "speex_active"; logs "speex|act=%d".
    // No state exists until the filter is sized.
    SpeexPreprocessor();
    ~SpeexPreprocessor() override;

    // Clears the levels record, then cleans the frame in place. False (frame
    // unchanged) without a levels record, without a frame, before the filter
    // is sized for a usable format, or for a frame that is not exactly one
    // frame of the sized format.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override;
    // Does nothing.
    void onSettingChanged() override;

    // Stores the flags and sends the automatic gain bit to every preprocessor
    // state; for a mono stream the echo canceller is attached to the
    // preprocessor while the echo bit is set and detached while it is clear.
    void setFlags(int value);
    int getFlags() const { return flags; }

    // Sizing for a capture format: samples of one frame over all channels,
    // the rate and the channel count (1 or 2); then reset. A format that
    // cannot be processed (fewer than two samples per channel, a rate that is
    // not positive, another channel count) leaves the filter without states,
    // with a log line; its frames are then passed on untouched.
    void setFrameFormat(int32_t frameSamples, int32_t sampleRate, int32_t channels);
    // Releases and re-creates the preprocessor states and the echo canceller
    // for the current format. The capture clock is kept.
    void reset();

    // Inspection (tests; not synchronised with a running capture thread).
    int32_t getFrameSamples() const { return frameSamples; }
    int32_t getSampleRate() const { return sampleRate; }
    int32_t getChannels() const { return channels; }
    int32_t getBitsPerSample() const { return bitsPerSample; }
    double getCaptureClock() const { return captureClock; }
    int32_t getFrameCounter() const { return frameCounter; }
    // Lets a test reach the periodic restart without running every frame.
    void setFrameCounter(int32_t value) { frameCounter = value; }
    SpeexPreprocessorState* preprocessorState(int slot) const;
    SpeexEchoCancellerState* echoCancellerState() const { return echoCanceller; }

private:
    SpeexPreprocessor(const SpeexPreprocessor&) = delete;
    SpeexPreprocessor& operator=(const SpeexPreprocessor&) = delete;

    bool formatUsable() const;
    void releaseStates();
    void resetLocked();  // with settingLock held
    // Creates and configures the preprocessor state of one slot (0: mono or
    // left, 1: right).
    void __InitProcessor(int slot);
    // Whether the full enhancement settings apply: the host's item
    // CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF is absent or false.
    bool enhancementOn();
    void attachEcho();
    // The echo step of a mono frame: the frame itself or echoOut.
    const char* cancelEcho(const char* pcm, int bytes);

    int32_t flags = 7;  // bits beyond the two above have no effect
    boost::mutex stateLock;
    SpeexPreprocessorState* preprocessor[2] = {nullptr, nullptr};
    int32_t frameSamples = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 0;
    SpeexEchoCancellerState* echoCanceller = nullptr;
    double captureClock = 0.0;  // ms; 0 = not yet set
    std::vector<char> echoOut;
    int32_t frameCounter = 0;

    double frameStepMs = 0.0;       // duration of one frame of the sized format
    std::vector<int16_t> split;     // stereo: left half, then right half
    std::vector<char> farEnd;       // played audio of the current frame
    bool badFrameLogged = false;    // one line per sizing for frames of the wrong size
};

}  // namespace KivVoice
