#include "audio/capture/VoiceDataProcessManager.h"

#include <boost/make_shared.hpp>

#include "audio/capture/CaptureFormat.h"
#include "audio/codec/OpusEncoder.h"
#include "audio/codec/SpeexEncoder.h"
#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"
#include "audio/processing/processor/IntensifyFilter.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/processor/BuiltinWebRtc.h"
#include "audio/processing/processor/VadFilter.h"

namespace KivVoice {

VoiceDataProcessManager::VoiceDataProcessManager() {
    codecInfo.sampleRate = 0;
    codecInfo.channels = 0;

    // The built-in filters, each added right after it is made; equal
    // priorities run in this order. Both enhancement filters start without
    // automatic gain control.
    speex = std::make_shared<SpeexPreprocessor>();
    speex->setFlags(speex->getFlags() & ~SpeexPreprocessor::kFlagAutoGain);
    addFilter(speex);

    const BuiltinWebRtc builtinWebRtc = makeBuiltinWebRtc();
    webRtc = builtinWebRtc.filter;
    addFilter(builtinWebRtc.chainEntry);

    vad = std::make_shared<VadFilter>();
    vad->loadSensitivity();
    addFilter(vad);

    intensify = std::make_shared<IntensifyFilter>();
    addFilter(intensify);

    energy = std::make_shared<EnergyAndAmplitudeFilter>();
    energy->channelCount = 1;
    energy->energyRate = 24000;
    addFilter(energy);
}

VoiceDataProcessManager::~VoiceDataProcessManager() {
    delete encoder.exchange(nullptr);
    {
        boost::mutex::scoped_lock lock(filterLock);
        filters.clear();
    }
}

void VoiceDataProcessManager::pushData(const void* pcm, int bytes) {
    if (!pcm || bytes <= 0) return;
    ring.write(pcm, bytes);
}

void VoiceDataProcessManager::setTimestamp(int timestampMs) { timestamp.store(timestampMs); }

int VoiceDataProcessManager::getTimestamp() { return timestamp.load(); }

void VoiceDataProcessManager::setCodecInfo(const AudioCodecInfo& info) {
    if (!checkCaptureFormat(info, L"frame_processor")) return;
    codecInfo = info;
    timestamp.store(0);
    int32_t bytes = int32_t(captureFrameBytes(info));

    if (!encoder.load()) {
        IAudioEncoder* created;
        if (info.codecType == 1) {
            created = new KOpusEncoder();
        } else {
            speexEncoder = new SpeexEncoder();
            created = speexEncoder;
            // The Speex encoder packs at most two 20 ms wideband frames per
            // packet: a larger frame that is not a whole multiple of that is cut.
            const int32_t cap = info.channels * 2560;
            if (bytes > cap && bytes % cap != 0) bytes = cap;
        }
        created->init();
        encoder.store(created);
    }
    if (speexEncoder) speexEncoder->setStreamRate(info.sampleRate);
    packetTime.store(info.packetTime);
    frameBytes.store(bytes);

    boost::mutex::scoped_lock lock(filterLock);
    filters.forEach([&](const FilterEntrySet<KivVoiceCaptureFilterBase>::Entry& e) {
        FilterPtr f = e.filter;
        f->setEncodeConfig(info);
    });
    lock.unlock();

    // Stereo: the Speex-based filter's preprocessor states run without
    // automatic gain control.
    if (info.channels == 2) speex->setFlags(speex->getFlags() & ~SpeexPreprocessor::kFlagAutoGain);
}

int32_t VoiceDataProcessManager::encoderCodecFor(const AudioCodecInfo& info) const {
    if (encoder.load()) return speexEncoder ? 0 : 1;
    return info.codecType == 1 ? 1 : 0;
}

void VoiceDataProcessManager::prepare() {
    // Bytes left from the last run would shift every frame of the next one
    // (and split samples after a mono/stereo change).
    ring.clear();
    IAudioEncoder* enc = encoder.load();
    if (!enc) return;
    const int32_t frameSamples = frameBytes.load() / 2;
    speex->setFrameFormat(frameSamples, codecInfo.sampleRate, codecInfo.channels);
    prepareBuiltinWebRtc(webRtc.get(), frameSamples, codecInfo.sampleRate, codecInfo.channels);
    enc->create();
}

void VoiceDataProcessManager::addFilter(FilterPtr filter) {
    if (!filter) return;
    boost::mutex::scoped_lock lock(filterLock);
    filters.add(filter);
}

void VoiceDataProcessManager::removeFilter(FilterPtr filter) {
    if (!filter) return;
    boost::mutex::scoped_lock lock(filterLock);
    filters.remove(filter);
}

void VoiceDataProcessManager::runFilters(const char* pcm, int bytes, captureDataInfo_t* info) {
    boost::mutex::scoped_lock lock(filterLock);
    filters.forEach([&](const FilterEntrySet<KivVoiceCaptureFilterBase>::Entry& e) {
        FilterPtr f = e.filter;  // held for the duration of the call
        f->process(pcm, bytes, info);
    });
}

void VoiceDataProcessManager::updateFilterSettings() {
    boost::mutex::scoped_lock lock(filterLock);
    filters.forEach([&](const FilterEntrySet<KivVoiceCaptureFilterBase>::Entry& e) {
        FilterPtr f = e.filter;
        f->updateSetting();
    });
}

std::vector<VoiceDataProcessManager::FilterPtr> VoiceDataProcessManager::filtersInOrder() {
    boost::mutex::scoped_lock lock(filterLock);
    return filters.ordered();
}

void VoiceDataProcessManager::processData() {
    for (;;) {
        const int32_t bytes = frameBytes.load();  // one value for the whole pass
        if (bytes < 1 || ring.size() < bytes) return;

        // Kept at the frame's size from frame to frame: every byte is
        // overwritten by the ring, so nothing is cleared or zero-filled.
        frameBuffer.resize(size_t(bytes));
        ring.peek(frameBuffer.data(), 0, bytes);
        ring.consume(bytes);

        encoded.length = 0;
        encoded.consumed = 0;
        levels = captureDataInfo_t();

        IAudioEncoder* enc = encoder.load();
        if (enc) {
            runFilters(frameBuffer.data(), bytes, &levels);
            enc->encode(reinterpret_cast<const int16_t*>(frameBuffer.data()), bytes, &encoded);
        }

        if (encoded.consumed == 0) return;  // frame discarded, timestamp unchanged

        // Timestamps wrap past the largest int: the sum is taken unsigned.
        const uint32_t step = uint32_t(packetTime.load());
        const int32_t now = int32_t(uint32_t(timestamp.fetch_add(int32_t(step))) + step);
        IVoicePacketHandler* handler = packetHandler.load();
        if (!handler) continue;

        boost::shared_ptr<std::vector<char>> packet = boost::make_shared<std::vector<char>>(
            reinterpret_cast<const char*>(encoded.data), reinterpret_cast<const char*>(encoded.data) + encoded.length);
        handler->onVoicePacket(now, packet, &levels);
    }
}

}  // namespace KivVoice
