#include "audio/processing/processor/SpeexPreprocessor.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/processing/processor/FilterSettings.h"
#include "host/BrokerClient.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// The echo path: played audio is fetched for the capture clock less this lag.
const double kFarEndLagMs = 40.0;
// The capture clock is re-anchored to the performance counter when it runs
// further behind or ahead of it than these.
const double kClockBehindMs = 60.0;
const double kClockAheadMs = 20.0;
// Largest frame handled (samples over all channels): over half a second at
// 48 kHz stereo, several times the longest packet. Keeps the echo canceller's
// arrays (a few dozen frames' worth of floats) to tens of megabytes and every
// derived size inside 32 bits.
const int32_t kMaxFrameSamples = 1 << 16;

const int kEchoFilterFrames = 5;

void destroyState(SpeexPreprocessorState*& st) {
    speex_preprocess_destroy(st);
    st = nullptr;
}

void request(SpeexPreprocessorState* st, int req, int value) { speex_preprocess_ctl(st, req, &value); }

}  // namespace

SpeexPreprocessor::SpeexPreprocessor() {
    priority = FilterSettings::getInt("speex_priority");
    setActivate(FilterSettings::getBool("speex_active"));
    Logger::LogW(1, L"KivVoice", L"speex|act=%d", getActivate() ? 1 : 0);
}

SpeexPreprocessor::~SpeexPreprocessor() { releaseStates(); }

void SpeexPreprocessor::onSettingChanged() {}

SpeexPreprocessorState* SpeexPreprocessor::preprocessorState(int slot) const {
    return slot == 0 || slot == 1 ? preprocessor[slot] : nullptr;
}

void SpeexPreprocessor::setFlags(int value) {
    boost::mutex::scoped_lock lock(settingLock);
    flags = value;
    for (SpeexPreprocessorState* st : preprocessor) {
        if (st) request(st, PP_SET_AGC, flags & kFlagAutoGain);
    }
    // A preprocessor left attached to a canceller that no longer runs would
    // keep suppressing the last residual it read.
    if (channels == 1 && preprocessor[0]) attachEcho();
}

void SpeexPreprocessor::setFrameFormat(int32_t samples, int32_t rate, int32_t channelCount) {
    boost::mutex::scoped_lock lock(settingLock);
    frameSamples = samples;
    sampleRate = rate;
    channels = channelCount;
    bitsPerSample = 16;
    if (formatUsable()) {
        echoOut.assign(size_t(frameSamples) * size_t(channels) * 2, 0);
        split.assign(channels == 2 ? size_t(frameSamples) : 0, 0);
        frameStepMs = double(frameSamples / channels) * 1000.0 / double(sampleRate);
    } else {
        echoOut.clear();
        split.clear();
        frameStepMs = 0.0;
        Logger::LogW(3, L"KivVoice", L"speex|bad_format|samples=%d, rate=%d, channels=%d", samples, rate,
                     channelCount);
    }
    resetLocked();
}

void SpeexPreprocessor::reset() {
    boost::mutex::scoped_lock lock(settingLock);
    resetLocked();
}

bool SpeexPreprocessor::formatUsable() const {
    if (channels != 1 && channels != 2) return false;
    if (sampleRate <= 0) return false;
    if (frameSamples > kMaxFrameSamples) return false;
    return frameSamples / channels >= 2;
}

void SpeexPreprocessor::releaseStates() {
    destroyState(preprocessor[0]);
    destroyState(preprocessor[1]);
    boost::mutex::scoped_lock lock(stateLock);
    speex_echo_destroy(echoCanceller);
    echoCanceller = nullptr;
}

void SpeexPreprocessor::resetLocked() {
    frameCounter = 0;
    badFrameLogged = false;
    releaseStates();
    if (!formatUsable()) return;
    {
        boost::mutex::scoped_lock lock(stateLock);
        echoCanceller = speex_echo_create(frameSamples, kEchoFilterFrames * frameSamples, channels, channels);
        if (echoCanceller) {
            int rate = sampleRate;
            speex_echo_ctl(echoCanceller, ECHO_SET_SAMPLING_RATE, &rate);
        }
    }
    __InitProcessor(0);
    if (channels == 2) __InitProcessor(1);
}

bool SpeexPreprocessor::enhancementOn() {
    std::shared_ptr<Config::IKivConfig> service;
    try {
        service = getConfigService();
    } catch (...) {
        service.reset();
    }
    if (!service) {
        Logger::LogA(3, "[VERIFY]", "%s@%s:%d %s", "KivVoice::SpeexPreprocessor::__InitProcessor",
                     "audio\\processing\\processor\\SpeexPreprocessor", 59, "Failed to get config");
        return true;
    }
    bool off = false;
    bool present = false;
    try {
        present = service->getBool(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, off);
    } catch (...) {
        present = false;  // a service that fails to answer counts as not having the item
    }
    return !(present && off);
}

void SpeexPreprocessor::attachEcho() {
    boost::mutex::scoped_lock lock(stateLock);
    speex_preprocess_ctl(preprocessor[0], PP_SET_ECHO_STATE,
                         (flags & kFlagEchoCancellation) ? static_cast<void*>(echoCanceller) : nullptr);
}

void SpeexPreprocessor::__InitProcessor(int slot) {
    const int32_t perChannel = channels == 2 ? frameSamples / 2 : frameSamples;
    SpeexPreprocessorState* st = speex_preprocess_create(perChannel, sampleRate);
    preprocessor[slot] = st;
    if (!st) return;

    request(st, PP_SET_VAD, 1);
    const bool on = enhancementOn();
    Logger::LogW(1, L"KivVoice", L"speex|enb=%d", on ? 1 : 0);
    if (on) {
        request(st, PP_SET_AGC, flags & kFlagAutoGain);
        request(st, PP_SET_DENOISE, 1);
        request(st, PP_SET_DEREVERB, 1);
        request(st, PP_SET_AGC_TARGET, 28000);
        request(st, PP_SET_AGC_MAX_GAIN, int(std::floor(20.0f * std::log10(3.5f))));  // 10 dB
        request(st, PP_SET_AGC_DECREMENT, -40);
    }
    request(st, PP_SET_NOISE_SUPPRESS, -30);
    if (on) {
        request(st, PP_SET_ECHO_SUPPRESS, -60);
        request(st, PP_SET_ECHO_SUPPRESS_ACTIVE, -55);
    }
    if (channels == 1) attachEcho();
}

const char* SpeexPreprocessor::cancelEcho(const char* pcm, int bytes) {
    if (!(flags & kFlagEchoCancellation) || !echoCanceller) return pcm;

    PlaybackFormat format;
    format.bitsPerSample = 16;
    format.sampleRate = sampleRate;
    format.channels = channels;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(format);

    const double now = playbackClockMs();
    if (captureClock == 0.0 || now - captureClock > kClockBehindMs || now - captureClock < -kClockAheadMs)
        captureClock = now;
    const bool played = store && store->read(farEnd, bytes, captureClock - kFarEndLagMs);
    // The clock moves by the frame's own duration, so that frames shorter
    // than 40 ms are matched with their own stretch of played audio.
    captureClock += frameStepMs;
    if (!played || farEnd.size() != size_t(bytes)) return pcm;

    boost::mutex::scoped_lock lock(stateLock);
    speex_echo_cancel_frame(echoCanceller, reinterpret_cast<const int16_t*>(pcm),
                            reinterpret_cast<const int16_t*>(farEnd.data()), reinterpret_cast<int16_t*>(echoOut.data()));
    return echoOut.data();
}

bool SpeexPreprocessor::onProcess(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!info) return false;
    std::memset(static_cast<void*>(info), 0, sizeof(*info));
    if (!pcm || !formatUsable() || !preprocessor[0]) return false;
    if (int64_t(bytes) != int64_t(frameSamples) * 2) {
        // The states are made for one frame length; anything else would be
        // read or written beyond the frame.
        if (!badFrameLogged) {
            badFrameLogged = true;
            Logger::LogW(3, L"KivVoice", L"speex|bad_frame|bytes=%d, expected=%d", bytes, frameSamples * 2);
        }
        return false;
    }

    if (++frameCounter > kRestartAfterFrames) {
        resetLocked();
        if (!preprocessor[0]) return false;
    }

    int16_t* samples = reinterpret_cast<int16_t*>(const_cast<char*>(pcm));  // the owner's own frame buffer
    if (channels == 2) {
        const int n = bytes / 4;
        int16_t* left = split.data();
        int16_t* right = left + n;
        for (int i = 0; i < n; ++i) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
        speex_preprocess_frame(preprocessor[0], left);
        if (preprocessor[1]) speex_preprocess_frame(preprocessor[1], right);
        for (int i = 0; i < n; ++i) {
            samples[2 * i] = left[i];
            samples[2 * i + 1] = right[i];
        }
        return true;
    }

    const char* cleaned = cancelEcho(pcm, bytes);
    if (cleaned != pcm) std::memcpy(samples, cleaned, size_t(bytes));
    boost::mutex::scoped_lock lock(stateLock);
    speex_preprocess_frame(preprocessor[0], samples);
    return true;
}

}  // namespace KivVoice
