// The renderer's sound output: a DirectSound 8 device with one looping
// secondary buffer of about a third of a second in 16 notification segments,
// and the play loop that keeps it filled 45 ms beyond the device's write
// cursor with blocks pulled from the channel manager. For mono output every
// pulled block also goes to the store of played audio, stamped with the time
// it will be heard, as the capture side's echo reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/dsp/AudioFrame.h"
#include "kivvoice/AudioCodecInfo.h"
#include "kivwin/dsound.h"

namespace KivVoice {

class IVoiceDataProvider;

class DirectSoundRenderer {
public:
    DirectSoundRenderer();
    virtual ~DirectSoundRenderer();
    DirectSoundRenderer(const DirectSoundRenderer&) = delete;
    DirectSoundRenderer& operator=(const DirectSoundRenderer&) = delete;

    // Output format and sizes. A format with a non-positive rate or packet
    // time, or with other than 1 or 2 channels, is refused (logged) and the
    // previous one kept; returns whether it was taken.
    bool setFormat(const AudioCodecInfo& format);
    // The formats setFormat takes: a positive rate and packet time, 1 or 2
    // channels, and a byte rate whose millisecond products fit 32 bits.
    static bool playableFormat(const AudioCodecInfo& format);
    // Opens the device and makes the buffer and its notifications. On failure
    // nothing of it is left behind.
    bool createBuffer();
    // Runs until the owner requests a stop (requestStop). A stop the system
    // makes (its device went away), a failed or timed-out wait is a wake that
    // checks the buffer and restores it; no wait lasts more than
    // kWaitLimitSegments segments. Returns at once without a buffer or when
    // the buffer cannot play.
    void playLoop(IVoiceDataProvider* provider);
    // Copies up to `count` bytes of the two source pieces into the buffer at
    // `position`; returns the number of bytes copied.
    int32_t fillBuffer(uint32_t position, const char* first, int32_t firstLength, const char* second,
                       int32_t secondLength, int32_t count);
    void releaseBuffer();

    // The owner's stop request: sets the flag, then signals the stop event.
    void requestStop();
    void clearStopRequest() { stopRequested.store(false); }
    bool stopRequestedFlag() const { return stopRequested.load(); }

    void setDevice(const GUID& guid) { device = guid; }
    const GUID& getDevice() const { return device; }
    bool hasBuffer() const { return buffer != nullptr; }
    // The buffer's attenuation in hundredths of a dB (-10000..0); false without a buffer.
    bool setVolume(LONG attenuation);
    bool getVolume(LONG* attenuation);

    int32_t getBufferBytes() const { return bufferBytes; }
    int32_t getChannels() const { return channels; }
    const WAVEFORMATEX& getWaveFormat() const { return waveFormat; }
    // Bytes of the 45 ms write-ahead, whole sample frames.
    uint32_t writeAheadBytes() const;

    static const int32_t kWriteAheadMs = 45;
    static const int32_t kFailedWaitPauseMs = 10;  // pause after a failed wait before filling
    static const int32_t kWaitLimitSegments = 3;   // longest wait for a notification, in segments

private:
    static void writeRegions(void* region1, DWORD length1, void* region2, DWORD length2, const char* first,
                             int32_t firstLength, const char* second, int32_t secondLength, int32_t* copied);
    bool zeroWholeBuffer();
    bool restoreLostBuffer();  // true when the buffer was lost and is playing again
    void closeEvents();

    IDirectSound8* dsound = nullptr;
    IDirectSoundBuffer* buffer = nullptr;
    IDirectSoundNotify* notify = nullptr;
    GUID device;
    WAVEFORMATEX waveFormat;
    int32_t channels = 0;
    int32_t bufferBytes = 0;
    AudioFramePtr silence;
    int32_t segmentCount = 16;
    int32_t segmentMs = 20;
    int32_t eventCount = 0;
    AudioFramePtr block;
    std::vector<char> echoRing;  // the blocks pulled in the current fill
    int32_t packetTime = 40;
    HANDLE* events = nullptr;
    std::atomic<bool> stopRequested{false};
};

}  // namespace KivVoice
