// The microphone side of the capture road: a DirectSound capture device with
// a looping buffer of 120 ms, position notifications about once per packet
// time, and a capture thread that copies every newly captured region of the
// buffer into the frame processor and lets it frame, filter, encode and
// deliver.
//
// The capture object writes the format, device and pause flag and calls open
// at start and close at stop, under its own lock. The capture thread works
// with the buffer size, notifications and events of the open that started it.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/thread/thread.hpp>

#include "audio/capture/IVoiceDataHandler.h"
#include "kivwin/dsound.h"
#include "kivwin/synch.h"

namespace KivVoice {

class MicAudioCapturer {
public:
    MicAudioCapturer();
    virtual ~MicAudioCapturer();
    MicAudioCapturer(const MicAudioCapturer&) = delete;
    MicAudioCapturer& operator=(const MicAudioCapturer&) = delete;

    // Opens the device (falling back to the default device) and the buffer,
    // sets the notifications and starts the capture thread.
    bool open();
    // Stops and joins the thread and releases the buffer and device. Refused
    // (with a log line) on the capture thread itself, which cannot join itself.
    void close();
    void closeEvents();
    // The first step of close without the join: the stop flag is set and
    // the stop event signalled.
    void requestStop();

    // Format and sizes, applied at the next open.
    void setFormat(const WAVEFORMATEX& format, int32_t packetTimeMs, int32_t bufferBytes, int32_t notificationCount);
    void setDevice(const GUID& device) { deviceGuid = device; }
    void setDataHandler(IVoiceDataHandler* handler) { dataHandler = handler; }
    // Atomic exchange; returns the previous value.
    bool setPaused(bool value) { return paused.exchange(value); }
    bool isPaused() const { return paused.load(); }

    // Whether the calling thread is this capturer's capture thread.
    bool isCaptureThread() const;

    // Called on the capture thread only: the thread holds `owner` (the block
    // this capturer lives in) until it leaves, and lets it go as its very
    // last step, which may destroy this capturer on the capture thread.
    void releaseWhenThreadEnds(std::shared_ptr<void> owner) { threadOwner = std::move(owner); }

    // Inspection.
    const WAVEFORMATEX& getFormat() const { return waveFormat; }
    int32_t getBufferBytes() const { return bufferBytes; }
    int32_t getNotificationCount() const { return notificationCount; }
    int32_t getPacketTime() const { return packetTime; }
    GUID getDevice() const { return deviceGuid; }
    bool notificationsAccepted() const { return notificationsSet; }
    bool isOpen() const { return captureBuffer != nullptr; }
    // Offsets handed to SetNotificationPositions by the last open (the stop
    // entry last).
    const std::vector<DWORD>& notificationOffsets() const { return offsets; }

    // At most this many handles fit one wait, the stop event included.
    static const int32_t kMaxEvents = 64;

private:
    struct Run {
        IDirectSoundCaptureBuffer* buffer;
        IVoiceDataHandler* handler;
        std::vector<HANDLE> events;
        DWORD bufferBytes;
        bool notifications;
    };
    void captureThreadProc(Run run);

    boost::thread* captureThread;
    int32_t bufferBytes;
    std::atomic<bool> stopFlag;
    IDirectSoundCapture8* captureDevice;
    IDirectSoundCaptureBuffer* captureBuffer;
    std::vector<HANDLE> notifyEvents;
    bool notificationsSet;
    int32_t notificationCount;
    int32_t packetTime;
    WAVEFORMATEX waveFormat;
    GUID deviceGuid;
    std::atomic<bool> paused;
    IVoiceDataHandler* dataHandler;
    std::vector<DWORD> offsets;
    std::shared_ptr<void> threadOwner;  // written and released on the capture thread only
};

}  // namespace KivVoice
