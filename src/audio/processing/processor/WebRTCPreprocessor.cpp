#include "audio/processing/processor/WebRTCPreprocessor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/EchoSnapshot.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/processing/processor/FilterSettings.h"
#include "audio/processing/processor/FrameLevels.h"
#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// The echo reference is read this far behind the capture clock.
const double kReferenceLagMs = 40.0;
// The delay reported to the echo canceller between the reference and the
// capture. The store of played audio already hands the reference over for the
// time the module expects it heard, so the two arrive together apart from the
// devices' latencies and the acoustic path, which the library estimates
// itself (see createAudioProcessing): a reported delay would make the
// canceller shift the reference later still, and an echo path shorter than
// that would fall before its filter.
const int kStreamDelayMs = 0;
const size_t kMaxFrameSamples = webrtc::AudioFrame::kMaxDataSizeSamples;

bool isNativeRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000; }

webrtc::AudioProcessing::ChannelLayout layoutFor(int channels) {
    return channels == 2 ? webrtc::AudioProcessing::kStereo : webrtc::AudioProcessing::kMono;
}

}  // namespace

webrtc::AudioProcessing* WebRTCPreprocessor::createAudioProcessing() {
    // The echo path the filter meets is the acoustic delay plus the output
    // latency beyond the play cursor plus the capture latency, none of which
    // the module can read from DirectSound; on a shared-mode device it often
    // exceeds the 45 ms or so the canceller's filter covers at a fixed
    // alignment. With this option the library estimates the delay itself and
    // moves its filter along the reference: paths of 5 to 150 ms plus both
    // latencies are cancelled once it does so, after about 15 s of audio
    // (until then only paths within its filter, as before). The library's longer filter is left off: it adapts
    // more slowly and cancelled a 5 ms path by 20 dB less after 8 s.
    webrtc::Config config;
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    return webrtc::AudioProcessing::Create(config);
}

WebRTCPreprocessor::WebRTCPreprocessor() {
    nearFrame.Reset();
    reverseFrame.Reset();
    std::memset(nearFrame.data_, 0, sizeof(nearFrame.data_));
    std::memset(reverseFrame.data_, 0, sizeof(reverseFrame.data_));
    priority = FilterSettings::getInt("web_rtc_priority");
    setActivate(FilterSettings::getBool("web_rtc_active"));
    Logger::LogW(1, L"KivVoice", L"web_rtc|act=%d", getActivate() ? 1 : 0);
    audioProcessing.reset(createAudioProcessing());
}

WebRTCPreprocessor::~WebRTCPreprocessor() {
    speex_preprocess_destroy(preprocessor);
    preprocessor = nullptr;
    speex_echo_destroy(echoCanceller);
    echoCanceller = nullptr;
}

void WebRTCPreprocessor::onSettingChanged() {}

bool WebRTCPreprocessor::usesResampling() const { return !isNativeRate(sampleRate); }

bool WebRTCPreprocessor::init(int frameSamples_, int sampleRate_, int bitsPerSample_, int channels_) {
    frameSamples = frameSamples_;
    sampleRate = sampleRate_;
    processRate = sampleRate_;
    bitsPerSample = bitsPerSample_;
    channels = channels_;
    const int64_t outBytes = int64_t(std::max(frameSamples, 0)) * std::max(channels, 0) * 2;
    echoOut.assign(size_t(outBytes), 0);
    // The capture clock moves by the frame's own duration, so that frames
    // shorter or longer than 40 ms are matched with their own stretch of
    // played audio.
    frameStepMs = channels > 0 && sampleRate > 0 ? double(frameSamples / channels) * 1000.0 / double(sampleRate) : 0.0;
    reconfigure();
    return true;
}

void WebRTCPreprocessor::reconfigure() {
    {
        boost::mutex::scoped_lock lock(stateLock);
        speex_preprocess_destroy(preprocessor);
        preprocessor = nullptr;
        speex_echo_destroy(echoCanceller);
        echoCanceller = nullptr;
    }

    if (sampleRate == 48000 || sampleRate == 44100 || sampleRate == 24000) processRate = 32000;

    if (usesResampling()) {
        WaveSampleFormat in[2] = {{1, channels, sampleRate, 16}, {1, channels, processRate, 16}};
        WaveSampleFormat out[2] = {{1, channels, processRate, 16}, {1, channels, sampleRate, 16}};
        nearIn.configure(in);
        nearOut.configure(out);
        farIn.configure(in);
    }

    webrtc::AudioProcessing* apm = audioProcessing.get();
    apm->Initialize();
    apm->set_stream_delay_ms(kStreamDelayMs);
    // The library has no separate rate setter: initialising with the rate on
    // every side has the same effect (an unsupported rate is refused there and
    // again by every quarter).
    const webrtc::AudioProcessing::ChannelLayout layout = layoutFor(channels);
    apm->Initialize(processRate, processRate, processRate, layout, layout, layout);

    apm->high_pass_filter()->Enable(true);

    webrtc::EchoCancellation* aec = apm->echo_cancellation();
    aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    aec->set_stream_drift_samples(0);
    aec->enable_drift_compensation(false);
    aec->enable_delay_logging(false);
    aec->enable_metrics(false);
    aec->Enable((flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeWebRtc);

    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);

    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable((flags & kFlagGainControl) != 0);

    apm->voice_detection()->Enable(false);
    apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kLowLikelihood);

    frameStamp = 0;
    captureClock = 0.0;

    {
        boost::mutex::scoped_lock lock(stateLock);
        if (!echoCanceller) {
            echoCanceller = speex_echo_create(frameSamples, 5 * frameSamples, channels, channels);
            if (echoCanceller) {
                int rate = sampleRate;
                speex_echo_ctl(echoCanceller, ECHO_SET_SAMPLING_RATE, &rate);
            }
        }
    }
    preprocessor = speex_preprocess_create(channels == 2 ? frameSamples / 2 : frameSamples, sampleRate);
    if (preprocessor) {
        int vad = 0, agc = (flags & kFlagGainControl) ? 1 : 0, denoise = 1, dereverb = 0;
        int echoSuppress = -60, echoSuppressActive = -55;
        speex_preprocess_ctl(preprocessor, PP_SET_VAD, &vad);
        speex_preprocess_ctl(preprocessor, PP_SET_AGC, &agc);
        speex_preprocess_ctl(preprocessor, PP_SET_DENOISE, &denoise);
        speex_preprocess_ctl(preprocessor, PP_SET_DEREVERB, &dereverb);
        speex_preprocess_ctl(preprocessor, PP_SET_ECHO_SUPPRESS, &echoSuppress);
        speex_preprocess_ctl(preprocessor, PP_SET_ECHO_SUPPRESS_ACTIVE, &echoSuppressActive);
        if (channels == 1) {
            boost::mutex::scoped_lock lock(stateLock);
            const bool attach = (flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeOwnCanceller;
            speex_preprocess_ctl(preprocessor, PP_SET_ECHO_STATE, attach ? echoCanceller : nullptr);
        }
    }
}

void WebRTCPreprocessor::setFlags(int value) {
    flags = value;
    audioProcessing->echo_cancellation()->Enable((flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeWebRtc);
    audioProcessing->gain_control()->Enable((flags & kFlagGainControl) != 0);
}

int WebRTCPreprocessor::getFlags() { return flags; }

void WebRTCPreprocessor::setEchoMode(int mode) {
    echoMode = mode;
    audioProcessing->echo_cancellation()->Enable((flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeWebRtc);
}

void WebRTCPreprocessor::setLinkedFilters(KivVoiceCaptureFilterBase* nearLinked, KivVoiceCaptureFilterBase* farLinked) {
    nearFilter = nearLinked;
    farFilter = farLinked;
}

int WebRTCPreprocessor::restoreEchoSnapshot(const void* data, unsigned* size) {
    {
        boost::mutex::scoped_lock lock(stateLock);
        if (!echoCanceller) return 0;
    }
    // Restored into a slot of its own; adopted only when it has the shape of
    // the current canceller.
    SpeexEchoCancellerState* restored = nullptr;
    const int result = speex_echo_snapshot_restore(&restored, static_cast<const unsigned char*>(data), size);
    if (result == 0) {
        speex_echo_destroy(restored);
        return 0;
    }
    boost::mutex::scoped_lock lock(stateLock);
    int current = 0;
    if (echoCanceller) {
        EchoSnapshotHeader header;
        header.frameSize = echoCanceller->frameSize;
        header.filterLength = echoCanceller->frameSize * (echoCanceller->blockCount - 1) + 1;
        header.micCount = echoCanceller->micCount;
        header.speakerCount = echoCanceller->speakerCount;
        header.foreground = echoCanceller->foregroundWeights ? 1 : 0;
        current = speex_echo_snapshot_size(echoCanceller, &header);
    }
    if (current != 0 && size && unsigned(current) == *size) {
        speex_echo_destroy(echoCanceller);
        echoCanceller = restored;
        // The preprocessor must not keep the canceller just destroyed: it
        // gets the restored one when echo mode 1 uses it (mono streams, as
        // at init), else none.
        if (preprocessor) {
            const bool attach =
                channels == 1 && (flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeOwnCanceller;
            speex_preprocess_ctl(preprocessor, PP_SET_ECHO_STATE, attach ? echoCanceller : nullptr);
        }
        return result;
    }
    // A snapshot of another shape is refused, and reported as refused.
    speex_echo_destroy(restored);
    return 0;
}

int WebRTCPreprocessor::saveEchoSnapshot(void* out, int* size) {
    boost::mutex::scoped_lock lock(stateLock);
    if (!echoCanceller) return 0;
    return speex_echo_snapshot_save(echoCanceller, static_cast<unsigned char*>(out), size);
}

bool WebRTCPreprocessor::falseQuery() { return false; }

void WebRTCPreprocessor::setOptionFlag(bool value) { optionFlag = value; }

void WebRTCPreprocessor::ignoreInt(int) {}

bool WebRTCPreprocessor::readEchoReference(const char* pcm, int bytes, std::vector<char>& out) {
    PlaybackFormat format;
    format.bitsPerSample = bitsPerSample;
    format.sampleRate = sampleRate;
    format.channels = channels;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(format);
    bool read = false;
    if (store) {
        const double now = playbackClockMs();
        const double drift = now - captureClock;
        if (captureClock == 0.0 || drift > 60.0 || drift < -20.0) captureClock = now;
        if (nearFilter) nearFilter->process(pcm, bytes, nullptr);
        read = store->read(out, bytes, captureClock - kReferenceLagMs);
    }
    captureClock += frameStepMs;
    return read;
}

int16_t* WebRTCPreprocessor::ownEchoStep(char* frame, int bytes) {
    int16_t* result = reinterpret_cast<int16_t*>(frame);
    bool haveCanceller;
    {
        boost::mutex::scoped_lock lock(stateLock);
        haveCanceller = echoCanceller != nullptr;
    }
    if (!haveCanceller) return result;

    const bool read = readEchoReference(frame, bytes, reference);
    if (read) {
        // The canceller works on whole frames of its own size: a frame of
        // another length is left to the preprocessor alone.
        const size_t frameBytes = size_t(frameSamples) * 2;
        if (channels == 1 && size_t(bytes) == frameBytes && echoOut.size() >= frameBytes) {
            boost::mutex::scoped_lock lock(stateLock);
            if (echoCanceller) {
                speex_echo_cancel_frame(echoCanceller, reinterpret_cast<const int16_t*>(frame),
                                        reinterpret_cast<const int16_t*>(reference.data()),
                                        reinterpret_cast<int16_t*>(echoOut.data()));
                result = reinterpret_cast<int16_t*>(echoOut.data());
            }
        }
        if (farFilter) farFilter->process(reference.data(), int(reference.size()), nullptr);
    } else if (farFilter) {
        farFilter->process(frame, bytes, nullptr);
    }
    return result;
}

bool WebRTCPreprocessor::onProcess(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!info) return false;
    // Not sized for a stream yet (or nothing to work on): the levels would
    // divide by a zero rate.
    if (!pcm || bytes < 2 || sampleRate <= 0 || channels <= 0) return false;
    char* frame = const_cast<char*>(pcm);  // the owner hands over its own buffer

    const int n = bytes / 2;
    writeFrameLevels(reinterpret_cast<const int16_t*>(pcm), n, sampleRate, info);

    bool haveReference = false;
    if ((flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeWebRtc)
        haveReference = readEchoReference(pcm, bytes, reference);

    char* work = frame;
    size_t workBytes = size_t(bytes);
    const char* ref = haveReference ? reference.data() : nullptr;
    if (usesResampling()) {
        nearIn.processInto(reinterpret_cast<const int16_t*>(pcm), bytes, nearResampled);
        work = nearResampled.data();
        workBytes = nearResampled.size();
        if (haveReference) {
            farIn.processInto(reinterpret_cast<const int16_t*>(reference.data()), int(reference.size()), farResampled);
            if (farResampled.empty()) {
                ref = nullptr;
            } else {
                farResampled.resize(workBytes);
                ref = farResampled.data();
            }
        }
    }

    const size_t spc = workBytes / size_t(channels) / 2 / 4;
    const size_t samples = spc * size_t(channels);
    const size_t copyBytes = std::min(workBytes / 4, samples * 2);  // only what was fed in comes back
    const size_t step = (workBytes / 2 / 4) * 2;
    webrtc::AudioProcessing* apm = audioProcessing.get();
    size_t offset = 0;
    for (int q = 0; q < 4; ++q, offset += step) {
        // A quarter larger than the library's frame is passed on untouched.
        const bool fits = samples > 0 && samples <= kMaxFrameSamples;
        const int32_t stamp = frameStamp;
        frameStamp += 10;
        if (!fits) continue;
        if (ref) {
            reverseFrame.UpdateFrame(0, uint32_t(stamp - 5), reinterpret_cast<const int16_t*>(ref + offset), spc,
                                     processRate, webrtc::AudioFrame::kUndefined, webrtc::AudioFrame::kVadUnknown,
                                     channels, 0xFFFFFFFFu);
            apm->AnalyzeReverseStream(&reverseFrame);
        }
        nearFrame.UpdateFrame(1, uint32_t(stamp), reinterpret_cast<const int16_t*>(work + offset), spc,
                              processRate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                              channels, 0xFFFFFFFFu);
        apm->set_stream_delay_ms(kStreamDelayMs);
        apm->ProcessStream(&nearFrame);
        std::memcpy(work + offset, nearFrame.data_, copyBytes);
    }

    if (usesResampling()) {
        nearOut.processInto(reinterpret_cast<const int16_t*>(work), int(workBytes), nearRestored);
        std::memcpy(frame, nearRestored.data(), std::min(nearRestored.size(), size_t(bytes)));
    }

    if ((flags & kFlagEchoCancel) != 0 && echoMode == kEchoModeOwnCanceller) {
        int16_t* result = ownEchoStep(frame, bytes);
        const int frameLength = channels == 2 ? frameSamples / 2 : frameSamples;
        {
            boost::mutex::scoped_lock lock(stateLock);
            // The preprocessor reads and writes a whole frame of its length.
            const size_t have = result == reinterpret_cast<int16_t*>(frame) ? size_t(n) : echoOut.size() / 2;
            if (preprocessor && frameLength > 0 && size_t(frameLength) <= have)
                speex_preprocess_frame(preprocessor, result);
        }
        if (result != reinterpret_cast<int16_t*>(frame))
            std::memcpy(frame, result, std::min(size_t(bytes), echoOut.size()));
    }
    return true;
}

}  // namespace KivVoice
