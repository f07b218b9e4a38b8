#include "audio/render/RenderThread.h"

#include "audio/render/DirectSoundOutput.h"
#include "kivhost/Logger.h"
#include "kivwin/modulethread.h"
#include "kivwin/windows.h"

namespace KivVoice {

namespace {
// The manager whose play thread is the calling thread, if any.
thread_local const AudioRendererManager* t_managerOfThisThread = nullptr;
}  // namespace

AudioRendererManager::AudioRendererManager(IVoiceDataProvider* p, DirectSoundRenderer* o)
    : provider(p), output(o) {}

AudioRendererManager::~AudioRendererManager() {
    endThread();
    output.reset();  // the output's destructor releases everything
}

void AudioRendererManager::setDevice(const GUID& device) {
    if (output) output->setDevice(device == GUID_NULL ? DSDEVID_DefaultPlayback : device);
}

void AudioRendererManager::startPlayThread() {
    if (thread) {
        Logger::LogW(3, L"KivVoice", L"thread_already_created");
        return;
    }
    if (output) output->clearStopRequest();
    thread.reset(new boost::thread([this]() {
        // Left running when the manager is freed here: the pin keeps the module
        // loaded until this thread's very last step.
        kivwin::ModuleThreadPin pin;
        playThreadProc();
        // The last step: this may destroy the manager itself.
        std::shared_ptr<void> owner;
        owner.swap(threadOwner);
        owner.reset();
        pin.finish();
    }));
    Logger::LogW(0, L"KivVoice", L"play_thread_created");
}

bool AudioRendererManager::isPlayThread() const { return t_managerOfThisThread == this; }

void AudioRendererManager::requestStop() {
    if (output) output->requestStop();
}

void AudioRendererManager::endThread() {
    requestStop();
    if (thread) {
        // Destroyed by the play thread as it leaves: nothing to wait for.
        if (thread->get_id() == boost::this_thread::get_id()) {
            kivwin::ModuleThreadPin::leaveRunning();
            thread->detach();
        } else
            thread->join();
        thread.reset();
    }
}

void AudioRendererManager::stopPlayThread() {
    endThread();
    if (output) output->releaseBuffer();
}

void AudioRendererManager::playThreadProc() {
    t_managerOfThisThread = this;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    if (output) output->playLoop(provider);
    t_managerOfThisThread = nullptr;
}

}  // namespace KivVoice
