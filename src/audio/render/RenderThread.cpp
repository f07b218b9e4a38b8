#include "audio/render/RenderThread.h"

#include "audio/render/DirectSoundOutput.h"
#include "kivhost/Logger.h"
#include "kivwin/windows.h"

namespace KivVoice {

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
    thread.reset(new boost::thread([this]() { playThreadProc(); }));
    Logger::LogW(0, L"KivVoice", L"play_thread_created");
}

void AudioRendererManager::endThread() {
    if (output) output->requestStop();
    if (thread) {
        thread->join();
        thread.reset();
    }
}

void AudioRendererManager::stopPlayThread() {
    endThread();
    if (output) output->releaseBuffer();
}

void AudioRendererManager::playThreadProc() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    if (output) output->playLoop(provider);
}

}  // namespace KivVoice
