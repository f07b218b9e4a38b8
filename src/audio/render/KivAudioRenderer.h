// The playback object the host obtains from the broker: it owns the channel
// manager, the play thread with its DirectSound output and the render filter
// chain, keeps the output format, device, volume and mute state and the
// per-channel arrival statistics, and serialises every host call with one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "audio/render/ArrivalStats.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"
#include "audio/render/RenderThread.h"
#include "kivvoice/IKivAudioRender.h"

namespace KivVoice {

class DirectSoundRenderer;

class KivAudioRenderer : public IKivAudioRender {
public:
    KivAudioRenderer();
    ~KivAudioRenderer() override;
    KivAudioRenderer(const KivAudioRenderer&) = delete;
    KivAudioRenderer& operator=(const KivAudioRenderer&) = delete;

    void applyFormat(const AudioCodecInfo& format) override;
    void start() override;
    void stop() override;
    void removeChannel(uint64_t channelId) override;
    void removeAllChannels() override;
    bool isStarted() override;
    void putPacket(uint64_t channelId, int32_t timestamp, const char* data, int32_t length) override;
    void putPcmData(uint64_t channelId, int32_t timestamp, const char* data, int32_t length) override;
    void setDevice(const GUID& device) override;
    GUID getDevice() override;
    void setFormat(const AudioCodecInfo& format) override;
    AudioCodecInfo getFormat() override;
    void addRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) override;
    void removeRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) override;
    void setVolume(int32_t percent) override;
    int32_t getVolume() override;
    void setMute(bool mute) override;
    bool isMuted() override;
    bool ensureChannel(uint64_t channelId, int32_t unused) override;
    void getStatistics(VoiceRenderStatistics* out) override;
    int32_t getChannelLatency(uint64_t channelId) override;

    // Attenuation in hundredths of a dB for a percent of 0..100, and back.
    static LONG attenuationFor(int32_t percent);
    static int32_t percentFor(LONG attenuation);

    // For tests and tools.
    DirectSoundRenderer* output() { return rendererManager.getOutput(); }
    AudioChannelManager& channels() { return channelManager; }
    const ChannelStats* channelStatsFor(uint64_t channelId);

private:
    class ArrivalTarget : public IArrivalTarget {
    public:
        explicit ArrivalTarget(KivAudioRenderer& r) : renderer(r) {}
        void setChannelBufferSize(uint64_t id, uint32_t minFrames, uint32_t maxFrames) override;
        void deliver(uint64_t id, int32_t ts, const char* data, int32_t len, bool encoded) override;
        int32_t framesToPlay(uint64_t id) override;
        void setHeldBack(uint64_t id, int32_t packets) override;

    private:
        KivAudioRenderer& renderer;
    };

    void updateBufferSize(uint64_t channelId, int32_t timestamp, const char* data, int32_t length);
    void deliver(uint64_t channelId, int32_t timestamp, const char* data, int32_t length, bool encoded);
    void applyVolumeToNewBuffer();
    static bool acceptableFormat(const AudioCodecInfo& format, const wchar_t* operation);

    // What the play thread and the operations that call the render filters'
    // hooks work with, shared by this object and them. Released from inside a
    // filter's onProcess, the object leaves the block to the play thread,
    // which frees it (closing the device) as its last step; released from
    // inside a filter's onStart, it leaves the block to its start, which
    // returns at once and frees it.
    struct RenderCore {
        RenderFilterChain filterChain;
        AudioChannelManager channelManager;
        AudioRendererManager rendererManager;
        boost::mutex lock;
        std::atomic<bool> released{false};  // let go of inside a hook an operation runs
        RenderCore();
    };

    std::shared_ptr<RenderCore> core;
    RenderFilterChain& filterChain;
    AudioChannelManager& channelManager;
    AudioRendererManager& rendererManager;
    int64_t startTime = 0;
    bool started = false;
    boost::mutex& lock;
    int32_t volume = 0;
    bool volumeSet = false;  // whether setVolume was ever called
    bool muted = false;
    GUID device;
    AudioCodecInfo format;
    ArrivalStatistics channelStats;
    ArrivalTarget arrivalTarget{*this};
};

}  // namespace KivVoice
