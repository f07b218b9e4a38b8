// Capture filter that runs each frame through the WebRTC audio processing
// module: high-pass filter, echo cancellation against the played audio, noise
// suppression and, when enabled, gain control. The module is fed 10 ms pieces
// at 8000, 16000 or 32000 Hz: 24000, 44100 and 48000 Hz capture is converted
// to 32000 Hz and back, and each 40 ms frame goes in as four quarters.
//
// A second echo mode (1) leaves the echo work to the module's own echo
// canceller and speech preprocessor; that canceller's state can be saved and
// restored.
//
// Writes the frame's amplitude and energy (divided by the stream's rate) into
// the levels record before it processes the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

// The library keys its configuration options by the address of a static in
// a template of its header; the module is built with hidden visibility, which
// would give the module a copy of that static of its own and make every
// option set from here unknown to the library. The header's declarations keep
// the default visibility so both sides share one.
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#include "audio/dsp/WaveResampler2.h"
#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

struct SpeexPreprocessorState;
struct SpeexEchoCancellerState;

class WebRTCPreprocessor : public KivVoiceCaptureFilterBase {
public:
    enum : int32_t {
        kFlagGainControl = 1,     // WebRTC gain control; the speech preprocessor's gain
        kFlagEchoCancel = 2,      // echo cancellation of the current echo mode
        kEchoModeOwnCanceller = 1,
        kEchoModeWebRtc = 2,
    };

    // Priority "web_rtc_priority", active "web_rtc_active"; logs
    // "web_rtc|act=%d"; creates the audio processing module.
    WebRTCPreprocessor();
    ~WebRTCPreprocessor() override;
    WebRTCPreprocessor(const WebRTCPreprocessor&) = delete;
    WebRTCPreprocessor& operator=(const WebRTCPreprocessor&) = delete;

    // Without a levels record, or before init gave the filter a format, false
    // and nothing is touched. Otherwise writes amplitude and energy, then
    // enhances the frame in place; true.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override;
    void onSettingChanged() override;

    // Takes the stream format and rebuilds the processing chain, the speech
    // preprocessor and (when absent) the echo canceller. Always true.
    virtual bool init(int frameSamples, int sampleRate, int bitsPerSample, int channels);
    virtual void setFlags(int flags);
    virtual int getFlags();
    // Replaces the echo canceller with one restored from a snapshot of
    // exactly *size bytes when the snapshot has the current canceller's
    // shape: 1. Otherwise 0, and the current canceller stays.
    virtual int restoreEchoSnapshot(const void* data, unsigned* size);
    // Snapshot of the echo canceller (a null out asks for the size).
    virtual int saveEchoSnapshot(void* out, int* size);
    virtual bool falseQuery();
    // Filters this filter runs itself (not owned): the near filter on the
    // captured frame before the echo reference is read, the far filter (echo
    // mode 1) on the reference, or on the frame when none was read.
    virtual void setLinkedFilters(KivVoiceCaptureFilterBase* nearFilter, KivVoiceCaptureFilterBase* farFilter);
    virtual void setEchoMode(int mode);
    virtual void setOptionFlag(bool value);
    virtual void ignoreInt(int value);

    // Inspection.
    int32_t getSampleRate() const { return sampleRate; }
    int32_t getProcessRate() const { return processRate; }
    int32_t getEchoMode() const { return echoMode; }
    webrtc::AudioProcessing* processing() const { return audioProcessing.get(); }
    double getCaptureClock() const { return captureClock; }

    // The library's module as the filter makes it (owned by the caller): the
    // configuration the filter runs, for anyone who calls the library
    // directly beside it.
    static webrtc::AudioProcessing* createAudioProcessing();

private:
    void reconfigure();
    bool usesResampling() const;
    // Reads the played audio for the capture clock into `reference`; true when read.
    bool readEchoReference(const char* pcm, int bytes, std::vector<char>& reference);
    // Echo step of echo mode 1: the buffer the speech preprocessor then works on.
    int16_t* ownEchoStep(char* frame, int bytes);

    int32_t flags = kFlagGainControl | kFlagEchoCancel | 4;
    int32_t frameStamp = 0;
    int32_t frameSamples = 0;
    int32_t sampleRate = 0;
    int32_t processRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 16;
    std::unique_ptr<webrtc::AudioProcessing> audioProcessing;
    WaveResampler2 nearIn;
    WaveResampler2 nearOut;
    WaveResampler2 farIn;
    boost::mutex stateLock;
    SpeexPreprocessorState* preprocessor = nullptr;
    SpeexEchoCancellerState* echoCanceller = nullptr;
    std::vector<char> echoOut;
    int32_t echoMode = kEchoModeWebRtc;
    double captureClock = 0.0;
    double frameStepMs = 0.0;  // duration of one frame of the sized format
    KivVoiceCaptureFilterBase* nearFilter = nullptr;
    KivVoiceCaptureFilterBase* farFilter = nullptr;
    webrtc::AudioFrame nearFrame;
    webrtc::AudioFrame reverseFrame;
    std::vector<char> nearResampled;
    std::vector<char> farResampled;
    std::vector<char> nearRestored;
    bool optionFlag = false;

    std::vector<char> reference;  // played audio read for the current frame
};

}  // namespace KivVoice
