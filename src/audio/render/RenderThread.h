// Owner of the renderer's play thread and its DirectSound output.
#pragma once

#include <memory>

#include <boost/thread/thread.hpp>

#include "kivwin/types.h"

namespace KivVoice {

class DirectSoundRenderer;
class IVoiceDataProvider;

class AudioRendererManager {
public:
    // Takes ownership of the output; the provider is not owned.
    AudioRendererManager(IVoiceDataProvider* provider, DirectSoundRenderer* output);
    ~AudioRendererManager();
    AudioRendererManager(const AudioRendererManager&) = delete;
    AudioRendererManager& operator=(const AudioRendererManager&) = delete;

    // GUID_NULL is the default playback device; used at the next createBuffer.
    void setDevice(const GUID& device);
    void startPlayThread();
    // Asks the loop to end, joins the thread and releases the output's buffer.
    void stopPlayThread();
    bool hasThread() const { return thread != nullptr; }
    // Whether the calling thread is this manager's play thread.
    bool isPlayThread() const;
    // The owner's stop request without the join: the loop ends after its fill.
    void requestStop();
    // Called on the play thread only: the thread holds `owner` (the block this
    // manager lives in) until it leaves, and lets it go as its very last
    // step, which may destroy this manager on the play thread.
    void releaseWhenThreadEnds(std::shared_ptr<void> owner) { threadOwner = std::move(owner); }

    DirectSoundRenderer* getOutput() { return output.get(); }

private:
    void playThreadProc();
    void endThread();

    IVoiceDataProvider* provider;
    std::unique_ptr<DirectSoundRenderer> output;
    std::unique_ptr<boost::thread> thread;
    std::shared_ptr<void> threadOwner;  // written and released on the play thread only
};

}  // namespace KivVoice
