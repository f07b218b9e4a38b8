// A renderer's render channels, filed by channel id, and the play mix: every
// pull pops each channel's jitter buffer against one shared play clock, mixes
// what the channels yield into one block and runs the render filters over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "audio/dsp/WaveMixer.h"
#include "audio/render/IVoiceDataProvider.h"
#include "audio/render/VoiceRenderChannel.h"
#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

class RenderFilterChain;

typedef boost::shared_ptr<VoiceRenderChannel> VoiceRenderChannelPtr;

class AudioChannelManager : public IVoiceDataProvider {
public:
    // The filter chain is the renderer's and is not owned (may be null).
    explicit AudioChannelManager(RenderFilterChain* filterChain);
    ~AudioChannelManager() override;
    AudioChannelManager(const AudioChannelManager&) = delete;
    AudioChannelManager& operator=(const AudioChannelManager&) = delete;

    // Finds the channel or creates it with the default limits (0 and 25).
    void getChannel(uint64_t channelId, VoiceRenderChannelPtr& out);
    // Sets a channel's limits, creating the channel when missing. A maximum
    // below the minimum becomes minimum + 1.
    void setChannelBufferSize(uint64_t channelId, uint32_t minFrames, uint32_t maxFrames);

    void removeChannel(uint64_t channelId);
    void removeAllChannels();
    void stopAllChannels();

    // The play thread's pull: true with a block in out.
    bool getData(AudioFramePtr& out) override;
    // The pull without the render filters.
    bool mixChannels(AudioFramePtr& out);

    // The output and stream format given to every new channel; filed channels
    // of another format are re-formatted to it.
    void setFormat(const AudioCodecInfo& format);
    AudioCodecInfo format();
    // The renderer's last start time on the render clock, copied into new channels.
    void setStartTime(int64_t startTime);
    int64_t startTime();

    // Test and tool hook: decoders for new channels come from the factory
    // instead of being chosen by the format's codec type (an empty function
    // restores the usual choice).
    typedef std::function<std::unique_ptr<IDecoder>(const AudioCodecInfo&)> DecoderFactory;
    void setDecoderFactory(DecoderFactory factory);

    // Frames a channel's jitter buffer will play before it needs more (see
    // JitterBuffer::framesToPlay), -1 for a channel not filed.
    int32_t framesToPlay(uint64_t channelId);
    // Packets of a filed channel held back for reordering (see
    // JitterBuffer::setHeldBack); a channel not filed is not made for it.
    void setChannelHeldBack(uint64_t channelId, int32_t packets);

    int32_t playClock();
    size_t channelCount();
    bool hasChannel(uint64_t channelId);

private:
    VoiceRenderChannelPtr createChannel(uint64_t channelId, int32_t minFrames, int32_t maxFrames);
    void stopChannel(VoiceRenderChannel& channel);
    void advancePlayClock();

    int32_t defaultMinFrames_ = 0;
    int32_t defaultMaxFrames_ = 25;
    std::map<uint64_t, VoiceRenderChannelPtr> channels_;
    boost::mutex lock_;
    AudioCodecInfo format_;
    int32_t playClock_ = 0;  // ms of audio pulled so far; wraps like a 32-bit clock
    int64_t startTime_ = 0;
    RenderFilterChain* filterChain_;
    DecoderFactory decoderFactory_;
    // The play thread's pull: its frames and the mixer that owns the mix
    // buffers, under mixLock_ (taken before lock_, which guards only the pops).
    boost::mutex mixLock_;
    std::vector<AudioFramePtr> mixFrames_;
    AudioFrameMixer mixer_;
};

}  // namespace KivVoice
