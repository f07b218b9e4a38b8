#include "audio/render/KivAudioRenderer.h"

#include <cmath>
#include <mutex>

#include "audio/common/CallbackScope.h"
#include "audio/render/DirectSoundOutput.h"
#include "audio/render/DuckingOptOut.h"
#include "audio/render/RenderClock.h"
#include "audio/render/VoiceRenderStatistics.h"
#include "kivhost/Logger.h"
#include "kivwin/windows.h"

namespace KivVoice {

namespace {
std::once_flag g_duckingOnce;
const wchar_t* const kTag = L"KivVoice";
}  // namespace

KivAudioRenderer::RenderCore::RenderCore()
    : channelManager(&filterChain), rendererManager(&channelManager, new DirectSoundRenderer()) {}

KivAudioRenderer::KivAudioRenderer()
    : core(std::make_shared<RenderCore>()),
      filterChain(core->filterChain),
      channelManager(core->channelManager),
      rendererManager(core->rendererManager),
      lock(core->lock),
      device(GUID_NULL) {
    // Once per process, whatever its outcome.
    std::call_once(g_duckingOnce, []() { optOutOfDucking(); });
}

KivAudioRenderer::~KivAudioRenderer() {
    if (rendererManager.isPlayThread()) {
        // Released inside a render filter's onProcess: the play thread cannot
        // join itself. It ends its fill, leaves the loop and frees the core,
        // closing the device, as its last step.
        Logger::LogW(3, kTag, L"renderer_destroyed_on_play_thread");
        rendererManager.releaseWhenThreadEnds(core);
        rendererManager.requestStop();
        return;
    }
    if (CallbackScope::active(core.get())) {
        // Released inside a render filter's onStart, which the start runs on
        // this thread under the renderer's lock: the start holds the core,
        // returns once the hook has, and frees it.
        Logger::LogW(3, kTag, L"renderer_destroyed_in_filter_hook");
        core->released = true;
        return;
    }
    stop();
}

bool KivAudioRenderer::acceptableFormat(const AudioCodecInfo& f, const wchar_t* operation) {
    // The output's own rule: a format taken here is one the output can play.
    const bool ok = DirectSoundRenderer::playableFormat(f);
    if (!ok) {
        Logger::LogW(3, kTag, L"%s_refused|rate=%d, channels=%d, packet=%d", operation, f.sampleRate, f.channels,
                     f.packetTime);
    }
    return ok;
}

LONG KivAudioRenderer::attenuationFor(int32_t percent) {
    if (percent <= 0) return DSBVOLUME_MIN;
    if (percent >= 100) return 0;
    return static_cast<LONG>(std::trunc(4000.0 * std::log10(percent / 100.0)));
}

int32_t KivAudioRenderer::percentFor(LONG attenuation) {
    if (attenuation <= DSBVOLUME_MIN) return 0;
    if (attenuation >= 0) return 100;
    return static_cast<int32_t>(std::lround(100.0 * std::pow(10.0, attenuation / 4000.0)));
}

void KivAudioRenderer::applyVolumeToNewBuffer() {
    DirectSoundRenderer* out = rendererManager.getOutput();
    if (out == nullptr || !out->hasBuffer()) return;
    if (muted) {
        out->setVolume(DSBVOLUME_MIN);
    } else if (volumeSet) {
        out->setVolume(attenuationFor(volume));
    }
}

void KivAudioRenderer::applyFormat(const AudioCodecInfo& fmt) {
    boost::mutex::scoped_lock guard(lock);
    if (!acceptableFormat(fmt, L"apply_format")) return;
    format = fmt;
    channelManager.setFormat(fmt);
    DirectSoundRenderer* out = rendererManager.getOutput();
    if (started) rendererManager.stopPlayThread();  // never re-create the buffer under the running loop
    if (out != nullptr) {
        out->setFormat(fmt);
        out->createBuffer();
        applyVolumeToNewBuffer();
    }
    if (started) rendererManager.startPlayThread();
}

void KivAudioRenderer::start() {
    const std::shared_ptr<RenderCore> held = core;  // a filter's onStart may release this object
    boost::mutex::scoped_lock guard(held->lock);
    if (started) return;
    rendererManager.setDevice(device);
    channelManager.setFormat(format);
    DirectSoundRenderer* out = rendererManager.getOutput();
    if (out != nullptr) {
        out->setFormat(format);
        out->createBuffer();  // a device that cannot be opened leaves a loop that ends at once
        applyVolumeToNewBuffer();
    }
    startTime = renderClockMs();
    channelManager.setStartTime(startTime);
    rendererManager.startPlayThread();
    started = true;
    // Last: released inside a hook, this object is not touched again and the
    // core, freed when `held` goes, stops the play thread and the device.
    runCallbacks(*held, [&held] { held->filterChain.notifyStart(); });
}

void KivAudioRenderer::stop() {
    boost::mutex::scoped_lock guard(lock);
    if (!started) return;
    rendererManager.stopPlayThread();
    channelManager.stopAllChannels();
    channelStats.forgetAllChannels();
    started = false;
}

void KivAudioRenderer::removeChannel(uint64_t id) {
    boost::mutex::scoped_lock guard(lock);
    channelManager.removeChannel(id);
    channelStats.forgetChannel(id);
}

void KivAudioRenderer::removeAllChannels() {
    boost::mutex::scoped_lock guard(lock);
    channelManager.removeAllChannels();
    channelStats.forgetAllChannels();
}

bool KivAudioRenderer::isStarted() {
    boost::mutex::scoped_lock guard(lock);
    return started;
}

void KivAudioRenderer::putPacket(uint64_t id, int32_t ts, const char* data, int32_t len) {
    boost::mutex::scoped_lock guard(lock);
    if (data == nullptr || len < 0) {
        Logger::LogW(3, kTag, L"put_packet_refused|len=%d", len);
        return;
    }
    updateBufferSize(id, ts, data, len);
}

void KivAudioRenderer::putPcmData(uint64_t id, int32_t ts, const char* data, int32_t len) {
    boost::mutex::scoped_lock guard(lock);
    if (data == nullptr || len < 0) {
        Logger::LogW(3, kTag, L"put_pcm_refused|len=%d", len);
        return;
    }
    if (!started) return;
    // Whole sample frames of the output format only; an empty frame is dropped.
    const int32_t align = format.channels * 2;
    const int32_t whole = len - len % align;
    if (whole <= 0) return;
    deliver(id, ts, data, whole, false);
}

void KivAudioRenderer::setDevice(const GUID& guid) {
    boost::mutex::scoped_lock guard(lock);
    device = guid;
    rendererManager.setDevice(guid);
}

GUID KivAudioRenderer::getDevice() {
    boost::mutex::scoped_lock guard(lock);
    return device;
}

void KivAudioRenderer::setFormat(const AudioCodecInfo& fmt) {
    boost::mutex::scoped_lock guard(lock);
    if (!acceptableFormat(fmt, L"set_format")) return;
    format = fmt;
}

AudioCodecInfo KivAudioRenderer::getFormat() {
    boost::mutex::scoped_lock guard(lock);
    return format;
}

void KivAudioRenderer::addRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) {
    boost::mutex::scoped_lock guard(lock);
    filterChain.add(filter);
}

void KivAudioRenderer::removeRenderFilter(std::shared_ptr<KivVoiceRenderFilterBase> filter) {
    boost::mutex::scoped_lock guard(lock);
    filterChain.remove(filter);
}

void KivAudioRenderer::setVolume(int32_t percent) {
    boost::mutex::scoped_lock guard(lock);
    volume = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    volumeSet = true;
    if (muted) return;  // stored only; unmuting applies it
    DirectSoundRenderer* out = rendererManager.getOutput();
    if (out != nullptr && out->hasBuffer()) out->setVolume(attenuationFor(volume));
}

int32_t KivAudioRenderer::getVolume() {
    boost::mutex::scoped_lock guard(lock);
    if (muted) return volume;
    DirectSoundRenderer* out = rendererManager.getOutput();
    LONG attenuation = 0;
    if (out == nullptr || !out->getVolume(&attenuation)) return 0;
    return percentFor(attenuation);
}

void KivAudioRenderer::setMute(bool mute) {
    boost::mutex::scoped_lock guard(lock);
    if (mute == muted) return;
    muted = mute;
    DirectSoundRenderer* out = rendererManager.getOutput();
    if (out == nullptr || !out->hasBuffer()) return;
    // Unmuting before any setVolume returns to the buffer's full volume.
    out->setVolume(mute ? DSBVOLUME_MIN : (volumeSet ? attenuationFor(volume) : 0));
}

bool KivAudioRenderer::isMuted() {
    boost::mutex::scoped_lock guard(lock);
    return muted;
}

bool KivAudioRenderer::ensureChannel(uint64_t id, int32_t) {
    boost::mutex::scoped_lock guard(lock);
    VoiceRenderChannelPtr channel;
    channelManager.getChannel(id, channel);
    return true;
}

void KivAudioRenderer::getStatistics(VoiceRenderStatistics* out) {
    boost::mutex::scoped_lock guard(lock);
    if (out != nullptr) *out = readRenderStatistics();
}

int32_t KivAudioRenderer::getChannelLatency(uint64_t id) {
    boost::mutex::scoped_lock guard(lock);
    VoiceRenderChannelPtr channel;
    channelManager.getChannel(id, channel);
    const int32_t ahead = rendererManager.getOutput() != nullptr ? DirectSoundRenderer::kWriteAheadMs : 0;
    // Packets held back for reordering wait too: the newest of them is heard
    // after everything from the newest packet handed on up to it, the
    // missing packets they wait for included.
    const ChannelStats* stats = channelStats.find(id);
    int64_t heldMs = 0;
    if (stats != nullptr && !stats->heldPackets.empty()) {
        heldMs = static_cast<int64_t>(stats->heldPackets.size()) * format.packetTime;
        if (stats->anyDelivered) {
            const int32_t span = static_cast<int32_t>(static_cast<uint32_t>(stats->heldPackets.rbegin()->first) -
                                                      static_cast<uint32_t>(stats->newestDelivered));
            if (span > heldMs && span < 3000) heldMs = span;
        }
    }
    return ahead + (channel ? channel->bufferedDuration() : 0) + static_cast<int32_t>(heldMs);
}

const ChannelStats* KivAudioRenderer::channelStatsFor(uint64_t id) {
    boost::mutex::scoped_lock guard(lock);
    return channelStats.find(id);
}

void KivAudioRenderer::updateBufferSize(uint64_t id, int32_t ts, const char* data, int32_t len) {
    channelStats.update(arrivalTarget, format, id, ts, data, len, static_cast<int32_t>(GetTickCount()));
}

void KivAudioRenderer::deliver(uint64_t id, int32_t ts, const char* data, int32_t len, bool encoded) {
    if (!started) return;  // dropped; the channel was still created and sized
    VoiceRenderChannelPtr channel;
    channelManager.getChannel(id, channel);
    if (channel) channel->pushPacket(ts, data, len, encoded);
}

void KivAudioRenderer::ArrivalTarget::setChannelBufferSize(uint64_t id, uint32_t minFrames, uint32_t maxFrames) {
    renderer.channelManager.setChannelBufferSize(id, minFrames, maxFrames);
}

void KivAudioRenderer::ArrivalTarget::deliver(uint64_t id, int32_t ts, const char* data, int32_t len,
                                              bool encoded) {
    renderer.deliver(id, ts, data, len, encoded);
}

int32_t KivAudioRenderer::ArrivalTarget::framesToPlay(uint64_t id) {
    return renderer.channelManager.framesToPlay(id);
}

void KivAudioRenderer::ArrivalTarget::setHeldBack(uint64_t id, int32_t packets) {
    renderer.channelManager.setChannelHeldBack(id, packets);
}

}  // namespace KivVoice
