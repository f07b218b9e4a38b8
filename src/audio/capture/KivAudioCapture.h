// The capture object the host holds to run the sending half of a call. It
// owns the DirectSound capturer and the frame processor and turns the host's
// calls into the start and stop sequences.
//
// Locking: captureLock serialises the device, format, start, stop, handler,
// duration and filter operations; gain and pause are atomics used without it.
// Lock order: captureLock, then the frame processor's filter lock, then a
// filter's lock, then (inside the gain filter) the broker's lock.
#pragma once

#include <atomic>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "audio/capture/MicAudioCapturer.h"
#include "audio/capture/VoiceDataProcessManager.h"
#include "kivhost/ObjBase.h"
#include "kivvoice/IKivAudioCapture.h"

namespace KivVoice {

class KivAudioCapture : public IKivAudioCapture {
public:
    KivAudioCapture();
    ~KivAudioCapture() override;
    KivAudioCapture(const KivAudioCapture&) = delete;
    KivAudioCapture& operator=(const KivAudioCapture&) = delete;

    GUID getDevice() override;
    void setDevice(const GUID& device) override;
    // While capturing, the format is applied whole: capture is reopened in it;
    // a reopen that fails ends capture with a log line. A format neither the
    // stream bounds nor the encoder allow is refused with a log line, and
    // start fails until a usable one is set. Refused (with a log line) when
    // called from the packet handler.
    void setCodecInfo(const AudioCodecInfo& info) override;
    // Refused (false, with a log line) when called from the packet handler:
    // the capture thread cannot join itself.
    bool start(int startTimestamp) override;
    void stop() override;
    bool isCapturing() override;
    void setDataHandler(IVoicePacketHandler* handler) override;
    int getCaptureDuration() override;
    void addFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) override;
    void removeFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) override;
    void setGain(int percent) override;
    int getGain() override;
    void setPaused(bool paused) override;
    bool isPaused() override;

    // Inspection for tests and tools.
    MicAudioCapturer& getCapturer() { return capturer; }
    VoiceDataProcessManager& getProcessor() { return processor; }
    AudioCodecInfo getCodecInfo();

private:
    void applyCodecInfo();
    void giveCapturerDevice();
    void stopLocked();

    // What the capture thread and the operations that call the filters'
    // hooks work with, shared by this object and them. Released from inside
    // the packet handler or a filter's onProcess, the object leaves the block
    // to the capture thread, which frees it (and the device) when it ends;
    // released from inside a filter's onSettingChanged that one of its
    // operations runs, it leaves the block to that operation, which returns
    // at once and frees it.
    struct CaptureCore {
        MicAudioCapturer capturer;
        VoiceDataProcessManager processor;
        boost::mutex captureLock;
        std::atomic<bool> released{false};  // let go of inside a hook an operation runs
        CaptureCore() { capturer.setDataHandler(&processor); }
        // The capture thread ends before the frame processor it feeds goes.
        ~CaptureCore() { capturer.close(); }
    };
    // The operations that call the filters' onSettingChanged: false when a
    // hook released this object, which the caller then no longer touches.
    bool applyCodecInfoHooked(CaptureCore& held);

    std::shared_ptr<CaptureCore> core;
    MicAudioCapturer& capturer;
    VoiceDataProcessManager& processor;
    boost::mutex& captureLock;
    AudioCodecInfo codecInfo;
    GUID device;
    uint32_t startTick;
    std::atomic<bool> capturing;
    bool formatRefused;  // the last format set was refused (under captureLock)
    std::atomic<int32_t> gain;
};

// Registers the capture object with the broker under its broker name; the
// class stays registered while the token lives.
Framework::RegistrationToken registerAudioCaptureClass();

}  // namespace KivVoice
