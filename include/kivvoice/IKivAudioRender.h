// The playback object's interface, as the host sees it: the host obtains the
// renderer from the object broker ("kivvoice.dll@KivVoice.KivAudioRenderer"),
// sets the output format and device, starts it and feeds it encoded packets
// (or raw 16-bit PCM) per 64-bit channel id with a millisecond timestamp.
// Every operation may be called from any host thread; none reports an error.
#pragma once

#include <cstdint>
#include <memory>

#include "kivvoice/AudioCodecInfo.h"
#include "kivvoice/KivVoiceRenderFilterBase.h"
#include "kivvoice/VoiceRenderStatistics.h"
#include "kivwin/types.h"

namespace KivVoice {

// Nine 32-bit process-wide playback totals (five spares, then frames too late,
// skipped, received and delivered), filled by getStatistics.

class IKivAudioRender {
public:
    virtual ~IKivAudioRender() {}

    // Sets the output and stream format and re-creates the output buffer now
    // (stopping and restarting the play thread around it when started).
    virtual void applyFormat(const AudioCodecInfo& format) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void removeChannel(uint64_t channelId) = 0;
    virtual void removeAllChannels() = 0;
    virtual bool isStarted() = 0;
    // An encoded packet of a channel; sizes the channel's jitter buffer even
    // while stopped, and is decoded only while started.
    virtual void putPacket(uint64_t channelId, int32_t timestamp, const char* data, int32_t length) = 0;
    // Raw 16-bit PCM of a channel in the output format; ignored while stopped.
    virtual void putPcmData(uint64_t channelId, int32_t timestamp, const char* data, int32_t length) = 0;
    // GUID_NULL is the system default device; takes effect at the next
    // applyFormat or start.
    virtual void setDevice(const GUID& device) = 0;
    virtual GUID getDevice() = 0;
    // Takes effect at the next start.
    virtual void setFormat(const AudioCodecInfo& format) = 0;
    virtual AudioCodecInfo getFormat() = 0;
    virtual void addRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) = 0;
    virtual void removeRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) = 0;
    // Percent, 0 to 100.
    virtual void setVolume(int32_t percent) = 0;
    virtual int32_t getVolume() = 0;
    virtual void setMute(bool mute) = 0;
    virtual bool isMuted() = 0;
    // Creates the channel when missing; always true.
    virtual bool ensureChannel(uint64_t channelId, int32_t unused) = 0;
    // Copies the process-wide totals into out. A channel adds its counters
    // only when it ends (stop, removeChannel, removeAllChannels, or the
    // renderer's destruction): while a call plays, the totals stay 0, or hold
    // only the channels ended so far; read them after stop().
    virtual void getStatistics(VoiceRenderStatistics* out) = 0;
    // Output write-ahead plus the audio buffered for the channel, in ms.
    virtual int32_t getChannelLatency(uint64_t channelId) = 0;
};

}  // namespace KivVoice
