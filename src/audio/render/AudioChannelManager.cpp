#include "audio/render/AudioChannelManager.h"

#include <vector>

#include "audio/dsp/WaveMixer.h"
#include "audio/render/RenderFilterChain.h"
#include "kivhost/Logger.h"

namespace KivVoice {

AudioChannelManager::AudioChannelManager(RenderFilterChain* filterChain) : filterChain_(filterChain) {}

AudioChannelManager::~AudioChannelManager() {
    // Destroying the channels adds their counters to the render statistics.
    channels_.clear();
}

VoiceRenderChannelPtr AudioChannelManager::createChannel(uint64_t channelId, int32_t minFrames, int32_t maxFrames) {
    VoiceRenderChannelPtr channel =
        decoderFactory_ ? boost::make_shared<VoiceRenderChannel>(channelId, decoderFactory_(format_))
                        : boost::make_shared<VoiceRenderChannel>(channelId);
    channel->setFormat(format_);
    channel->setStartTime(startTime_);
    channel->setBufferSize(minFrames, maxFrames);
    channels_[channelId] = channel;
    return channel;
}

void AudioChannelManager::getChannel(uint64_t channelId, VoiceRenderChannelPtr& out) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = channels_.find(channelId);
    out = it != channels_.end() ? it->second : createChannel(channelId, defaultMinFrames_, defaultMaxFrames_);
}

void AudioChannelManager::setChannelBufferSize(uint64_t channelId, uint32_t minFrames, uint32_t maxFrames) {
    if (maxFrames < minFrames) maxFrames = minFrames + 1;
    boost::mutex::scoped_lock guard(lock_);
    auto it = channels_.find(channelId);
    if (it != channels_.end())
        it->second->setBufferSize(static_cast<int32_t>(minFrames), static_cast<int32_t>(maxFrames));
    else
        createChannel(channelId, static_cast<int32_t>(minFrames), static_cast<int32_t>(maxFrames));
}

void AudioChannelManager::stopChannel(VoiceRenderChannel& channel) {
    channel.reset();
    channel.recreateDecoder();
    Logger::LogA(0, "MediaEngine", "Voice Channel Stoped");
}

void AudioChannelManager::removeChannel(uint64_t channelId) {
    VoiceRenderChannelPtr channel;
    {
        boost::mutex::scoped_lock guard(lock_);
        auto it = channels_.find(channelId);
        if (it == channels_.end()) return;
        channel = it->second;
        channels_.erase(it);
        stopChannel(*channel);
    }
    // Letting the reference go normally destroys the channel.
}

void AudioChannelManager::removeAllChannels() {
    std::map<uint64_t, VoiceRenderChannelPtr> dropped;
    {
        boost::mutex::scoped_lock guard(lock_);
        for (auto& item : channels_) stopChannel(*item.second);
        dropped.swap(channels_);
    }
}

void AudioChannelManager::stopAllChannels() { removeAllChannels(); }

void AudioChannelManager::advancePlayClock() {
    playClock_ = static_cast<int32_t>(static_cast<uint32_t>(playClock_) + static_cast<uint32_t>(format_.packetTime));
}

bool AudioChannelManager::mixChannels(AudioFramePtr& out) {
    // One pull at a time owns the frame list and the mixer; the manager's lock
    // is held only while the channels are popped, not for the mix.
    boost::mutex::scoped_lock pull(mixLock_);
    // The mixer's last output is reused when nobody holds it any more: let go
    // of the caller's reference to it first.
    if (out && out == mixer_.getOutput()) out.reset();
    std::vector<AudioFramePtr>& frames = mixFrames_;
    {
        boost::mutex::scoped_lock guard(lock_);
        if (channels_.empty()) {
            advancePlayClock();
            return false;
        }
        for (auto& item : channels_) {
            AudioFramePtr frame;
            item.second->pop(playClock_, frame);
            if (frame) frames.push_back(std::move(frame));
        }
        advancePlayClock();
    }

    bool produced = false;
    if (frames.size() == 1) {
        out = frames.front();  // a single channel's frame is passed on as it is
        produced = true;
    } else if (frames.size() > 1) {
        for (const AudioFramePtr& frame : frames) mixer_.add(frame);
        mixer_.mix();
        mixer_.clear();
        out = mixer_.getOutput();
        produced = static_cast<bool>(out);
    }
    // The list keeps its storage from pull to pull; no frame outlives the pull
    // in it.
    frames.clear();
    return produced;
}

namespace {

// Two formats decode and play a stream the same way: the reserved fields and
// which Speex codec number is given change nothing.
bool playsAlike(const AudioCodecInfo& a, const AudioCodecInfo& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.packetTime == b.packetTime &&
           (a.codecType == 1) == (b.codecType == 1);
}

}  // namespace

bool AudioChannelManager::getData(AudioFramePtr& out) {
    if (!mixChannels(out)) return false;
    boost::mutex::scoped_lock guard(lock_);
    if (out && out->bytes() > 0 && filterChain_ && filterChain_->hasFilters())
        filterChain_->processAll(out->timestamp, out->data.data(), static_cast<int32_t>(out->bytes()));
    return true;
}

void AudioChannelManager::setFormat(const AudioCodecInfo& format) {
    boost::mutex::scoped_lock guard(lock_);
    format_ = format;
    // Channels made before the format was applied, or running when it
    // changed, take it now: a decoder of another rate or channel count would
    // play garbled frames into the output. A format that differs only in
    // fields the stream does not depend on leaves them playing.
    for (auto& item : channels_) {
        if (!playsAlike(item.second->format(), format))
            item.second->reformat(format, decoderFactory_ ? decoderFactory_(format) : nullptr);
    }
}

AudioCodecInfo AudioChannelManager::format() {
    boost::mutex::scoped_lock guard(lock_);
    return format_;
}

void AudioChannelManager::setStartTime(int64_t startTime) {
    boost::mutex::scoped_lock guard(lock_);
    startTime_ = startTime;
}

int64_t AudioChannelManager::startTime() {
    boost::mutex::scoped_lock guard(lock_);
    return startTime_;
}

void AudioChannelManager::setDecoderFactory(DecoderFactory factory) {
    boost::mutex::scoped_lock guard(lock_);
    decoderFactory_ = std::move(factory);
}

int32_t AudioChannelManager::playClock() {
    boost::mutex::scoped_lock guard(lock_);
    return playClock_;
}

size_t AudioChannelManager::channelCount() {
    boost::mutex::scoped_lock guard(lock_);
    return channels_.size();
}

bool AudioChannelManager::hasChannel(uint64_t channelId) {
    boost::mutex::scoped_lock guard(lock_);
    return channels_.count(channelId) != 0;
}

void AudioChannelManager::setChannelHeldBack(uint64_t channelId, int32_t packets) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = channels_.find(channelId);
    if (it != channels_.end()) it->second->setHeldBack(packets);
}

int32_t AudioChannelManager::framesToPlay(uint64_t channelId) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = channels_.find(channelId);
    return it == channels_.end() ? -1 : it->second->framesToPlay();
}

}  // namespace KivVoice
