#include "audio/capture/KivAudioCapture.h"

#include "audio/capture/CaptureFormat.h"
#include "audio/common/CallbackScope.h"
#include "audio/common/PcmWaveFormat.h"
#include "host/ClassRegistration.h"
#include "kivhost/Logger.h"
#include "kivvoice/BrokerNames.h"

namespace KivVoice {

KivAudioCapture::KivAudioCapture()
    : core(std::make_shared<CaptureCore>()),
      capturer(core->capturer),
      processor(core->processor),
      captureLock(core->captureLock),
      codecInfo(),
      device(GUID_NULL),
      startTick(0),
      capturing(false),
      formatRefused(false),
      gain(100) {}

KivAudioCapture::~KivAudioCapture() {
    if (capturer.isCaptureThread()) {
        // Released from inside the packet handler: the thread cannot join
        // itself. It delivers no further packet, stops after the current
        // pass and frees the block, closing the device, when it leaves.
        Logger::LogW(3, L"KivVoice", L"capture_destroyed_on_capture_thread");
        processor.setPacketHandler(nullptr);
        capturer.requestStop();
        capturer.releaseWhenThreadEnds(core);
        return;
    }
    if (CallbackScope::active(core.get())) {
        // Released inside a filter's onSettingChanged that an operation of
        // this object runs on this thread (under the capture lock): that
        // operation holds the core, returns once the hook has, and frees it.
        Logger::LogW(3, L"KivVoice", L"capture_destroyed_in_filter_hook");
        processor.setPacketHandler(nullptr);
        core->released = true;
        return;
    }
    boost::mutex::scoped_lock lock(captureLock);
    stopLocked();
}

GUID KivAudioCapture::getDevice() {
    boost::mutex::scoped_lock lock(captureLock);
    return device;
}

void KivAudioCapture::giveCapturerDevice() { capturer.setDevice(device == GUID_NULL ? DSDEVID_DefaultCapture : device); }

void KivAudioCapture::setDevice(const GUID& value) {
    boost::mutex::scoped_lock lock(captureLock);
    device = value;
    giveCapturerDevice();
}

AudioCodecInfo KivAudioCapture::getCodecInfo() {
    boost::mutex::scoped_lock lock(captureLock);
    return codecInfo;
}

void KivAudioCapture::setCodecInfo(const AudioCodecInfo& info) {
    if (capturer.isCaptureThread()) {
        Logger::LogW(3, L"KivVoice", L"capture_format_refused|reason=called_from_packet_handler");
        return;
    }
    const std::shared_ptr<CaptureCore> held = core;  // a filter's hook may release this object
    boost::mutex::scoped_lock lock(held->captureLock);
    // A refused format leaves the previous one in place, and start fails
    // until a usable format is set.
    formatRefused = !checkCaptureFormat(info, L"capture_object") ||
                    !checkEncoderFormat(info, processor.encoderCodecFor(info), L"capture_object");
    if (formatRefused) return;
    codecInfo = info;
    if (!capturing.load()) {
        applyCodecInfoHooked(*held);
        return;
    }
    // While capturing the whole road takes the new format at once: the
    // capture thread ends its pass (a frame boundary), then the device,
    // buffer, frame size, encoder state and enhancement filters are set up
    // for it and capture goes on, its timestamps continuing.
    capturer.close();
    const int timestamp = processor.getTimestamp();
    if (!applyCodecInfoHooked(*held)) return;
    processor.prepare();
    processor.setTimestamp(timestamp);
    if (!capturer.open()) {
        // The device would not take the new format: capture has ended, and
        // says so, rather than report a capture that is not running.
        Logger::LogW(3, L"KivVoice", L"capture_reopen_failed|rate=%d, ch=%d, ptime=%d", codecInfo.sampleRate,
                     codecInfo.channels, codecInfo.packetTime);
        stopLocked();
    }
}

void KivAudioCapture::applyCodecInfo() {
    const WAVEFORMATEX format = pcm16WaveFormat(codecInfo.sampleRate, codecInfo.channels);
    const int32_t bufferBytes = int32_t(uint32_t(format.nAvgBytesPerSec) * 120u / 1000u);
    const int32_t notificationCount = 120 / codecInfo.packetTime + 1;
    capturer.setFormat(format, codecInfo.packetTime, bufferBytes, notificationCount);
    // A copy: the filters' hooks run inside, and one may release this object.
    const AudioCodecInfo info = codecInfo;
    processor.setCodecInfo(info);
}

bool KivAudioCapture::applyCodecInfoHooked(CaptureCore& held) {
    return runCallbacks(held, [this] { applyCodecInfo(); });
}

bool KivAudioCapture::start(int startTimestamp) {
    if (capturer.isCaptureThread()) {
        Logger::LogW(3, L"KivVoice", L"capture_start_refused|reason=called_from_packet_handler");
        return false;
    }
    const std::shared_ptr<CaptureCore> held = core;  // a filter's hook may release this object
    boost::mutex::scoped_lock lock(held->captureLock);
    if (formatRefused) {
        Logger::LogW(3, L"KivVoice", L"capture_start_refused|reason=format_refused");
        return false;
    }
    if (!applyCodecInfoHooked(*held)) return false;
    giveCapturerDevice();
    startTick = GetTickCount();
    capturer.close();
    processor.prepare();
    processor.setTimestamp(startTimestamp);
    const bool opened = capturer.open();
    capturing = true;
    return opened;
}

void KivAudioCapture::stop() {
    if (capturer.isCaptureThread()) {
        Logger::LogW(3, L"KivVoice", L"capture_stop_refused|reason=called_from_packet_handler");
        return;
    }
    boost::mutex::scoped_lock lock(captureLock);
    stopLocked();
}

void KivAudioCapture::stopLocked() {
    capturer.close();
    processor.setTimestamp(0);
    processor.prepare();
    processor.setPacketHandler(nullptr);
    capturing = false;
}

bool KivAudioCapture::isCapturing() { return capturing.load(); }

void KivAudioCapture::setDataHandler(IVoicePacketHandler* handler) {
    boost::mutex::scoped_lock lock(captureLock);
    processor.setPacketHandler(handler);
}

int KivAudioCapture::getCaptureDuration() {
    boost::mutex::scoped_lock lock(captureLock);
    const uint32_t now = GetTickCount();
    if (capturing.load() && now > startTick) return int(now - startTick);
    return 0;
}

void KivAudioCapture::addFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) {
    boost::mutex::scoped_lock lock(captureLock);
    processor.addFilter(filter);
}

void KivAudioCapture::removeFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) {
    boost::mutex::scoped_lock lock(captureLock);
    processor.removeFilter(filter);
}

void KivAudioCapture::setGain(int percent) {
    gain.store(percent);
    const std::shared_ptr<CaptureCore> held = core;  // a filter's hook may release this object
    runCallbacks(*held, [&held] { held->processor.updateFilterSettings(); });
}

int KivAudioCapture::getGain() { return gain.load(); }

void KivAudioCapture::setPaused(bool value) { capturer.setPaused(value); }

bool KivAudioCapture::isPaused() { return capturer.isPaused(); }

Framework::RegistrationToken registerAudioCaptureClass() {
    return registerClassAtLoad<KivAudioCapture, IKivAudioCapture>(BrokerName::KivAudioCapture);
}

}  // namespace KivVoice
