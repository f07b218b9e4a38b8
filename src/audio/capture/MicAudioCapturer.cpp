#include "audio/capture/MicAudioCapturer.h"

#include "kivhost/Logger.h"
#include "kivwin/com.h"
#include "kivwin/libloader.h"
#include "kivwin/modulethread.h"

namespace KivVoice {

namespace {
// The capturer whose capture thread is the calling thread, if any.
thread_local const MicAudioCapturer* t_capturerOfThisThread = nullptr;
}  // namespace

MicAudioCapturer::MicAudioCapturer()
    : captureThread(nullptr),
      bufferBytes(1920),
      stopFlag(false),
      captureDevice(nullptr),
      captureBuffer(nullptr),
      notifyEvents(),
      notificationsSet(false),
      notificationCount(4),
      packetTime(40),
      waveFormat(),
      deviceGuid(DSDEVID_DefaultCapture),
      paused(false),
      dataHandler(nullptr) {
    waveFormat.wFormatTag = WAVE_FORMAT_PCM;
    waveFormat.nChannels = 1;
    waveFormat.nSamplesPerSec = 8000;
    waveFormat.nAvgBytesPerSec = 16000;
    waveFormat.nBlockAlign = 2;
    waveFormat.wBitsPerSample = 16;
    waveFormat.cbSize = 0;
}

MicAudioCapturer::~MicAudioCapturer() {
    close();
    closeEvents();
}

void MicAudioCapturer::setFormat(const WAVEFORMATEX& format, int32_t packetTimeMs, int32_t bytes, int32_t count) {
    waveFormat = format;
    packetTime = packetTimeMs;
    bufferBytes = bytes;
    notificationCount = count;
}

bool MicAudioCapturer::isCaptureThread() const { return t_capturerOfThisThread == this; }

void MicAudioCapturer::closeEvents() {
    for (HANDLE h : notifyEvents) CloseHandle(h);
    notifyEvents.clear();
}

bool MicAudioCapturer::open() {
    if (isCaptureThread()) {
        Logger::LogW(3, L"KivVoice", L"capture_open_refused|reason=capture_thread");
        return false;
    }
    close();
    Logger::LogA(0, "MediaEngine", "Sound Capture: Channel=%d SampleRate:%d", int(waveFormat.nChannels),
                 int(waveFormat.nSamplesPerSec));

    IDirectSoundCapture8* device = nullptr;
    HRESULT hr = DirectSoundCaptureCreate8(&deviceGuid, &device, nullptr);
    if (FAILED(hr)) {
        // A device that is gone or was never there: the system default
        // device takes its place, and the host hears of it.
        wchar_t asked[40] = {};
        StringFromGUID2(deviceGuid, asked, 40);
        Logger::LogW(3, L"KivVoice", L"capture_device_not_found|device=%s, err=%d, fallback=default", asked, int(hr));
        device = nullptr;
        hr = DirectSoundCaptureCreate8(nullptr, &device, nullptr);
        if (FAILED(hr)) {
            Logger::LogW(3, L"KivVoice", L"direct_sound_capture_create|err=%d", int(GetLastError()));
            return false;
        }
    }
    captureDevice = device;
    if (!captureDevice) {
        Logger::LogW(3, L"KivVoice", L"direct_sound_capture_create_no_device");
        return false;
    }

    DSCBUFFERDESC desc = {};
    desc.dwSize = sizeof(DSCBUFFERDESC);
    desc.dwFlags = 0;
    desc.dwBufferBytes = DWORD(bufferBytes);
    desc.dwReserved = 0;
    desc.lpwfxFormat = &waveFormat;
    desc.dwFXCount = 0;
    desc.lpDSCFXDesc = nullptr;
    IDirectSoundCaptureBuffer* buffer = nullptr;
    hr = captureDevice->CreateCaptureBuffer(&desc, &buffer, nullptr);
    if (hr != DS_OK) {
        if (buffer) buffer->Release();
        Logger::LogW(3, L"KivVoice", L"create_capture_buffer|err=%d", int(GetLastError()));
        return false;
    }
    captureBuffer = buffer;

    IDirectSoundNotify* notify = nullptr;
    if (FAILED(captureBuffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify))) || !notify)
        return false;

    // Positions between the stop entry and the one-wait limit. A single
    // position (packet times above 60 ms) would wake the thread only when the
    // read position has come round to the last read offset again, so each
    // wake would find (almost) nothing new and the lap would be overwritten:
    // there are always at least two.
    int32_t positions = notificationCount - 1;
    if (positions < 2) positions = 2;
    if (positions > kMaxEvents - 1) positions = kMaxEvents - 1;
    const int32_t count = positions + 1;

    closeEvents();
    std::vector<DSBPOSITIONNOTIFY> entries(static_cast<size_t>(count));
    offsets.assign(size_t(count), 0);
    for (int32_t i = 0; i < count; ++i) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        notifyEvents.push_back(event);
        entries[size_t(i)].hEventNotify = event;
        entries[size_t(i)].dwOffset =
            i < count - 1 ? DWORD((uint32_t(i) + 1) * uint32_t(bufferBytes) / uint32_t(positions) - 1) : DSBPN_OFFSETSTOP;
        offsets[size_t(i)] = entries[size_t(i)].dwOffset;
    }
    notificationsSet = !FAILED(notify->SetNotificationPositions(DWORD(count), entries.data()));
    notify->Release();

    stopFlag = false;
    if (!captureThread) {
        Run run{captureBuffer, dataHandler, notifyEvents, DWORD(bufferBytes), notificationsSet};
        captureThread = new boost::thread(&MicAudioCapturer::captureThreadProc, this, run);
    }
    return true;
}

void MicAudioCapturer::close() {
    if (isCaptureThread()) {
        Logger::LogW(3, L"KivVoice", L"capture_close_refused|reason=capture_thread");
        return;
    }
    requestStop();
    if (captureThread) {
        // Destroyed by the capture thread as it leaves: nothing to wait for.
        if (captureThread->get_id() == boost::this_thread::get_id()) {
            kivwin::ModuleThreadPin::leaveRunning();
            captureThread->detach();
        } else {
            captureThread->join();
        }
        delete captureThread;
        captureThread = nullptr;
    }
    if (captureBuffer) {
        captureBuffer->Stop();
        captureBuffer->Release();
        captureBuffer = nullptr;
        Logger::LogW(1, L"KivVoice", L"capture_buffer_clean_up");
    }
    if (captureDevice) {
        captureDevice->Release();
        captureDevice = nullptr;
        Logger::LogW(1, L"KivVoice", L"capture_dsound_clean_up");
    }
}

void MicAudioCapturer::requestStop() {
    stopFlag = true;
    if (!notifyEvents.empty()) SetEvent(notifyEvents.back());
}

void MicAudioCapturer::captureThreadProc(Run run) {
    // Left running when the capturer is freed here: the pin keeps the module
    // loaded until this thread's very last step.
    kivwin::ModuleThreadPin pin;
    t_capturerOfThisThread = this;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    run.buffer->Start(DSCBSTART_LOOPING);
    DWORD lastOffset = 0;
    const DWORD idleSleep = run.notifications ? 1 : 9;
    const DWORD count = DWORD(run.events.size());

    while (!stopFlag.load()) {
        if (paused.load()) {
            Sleep(100);
            continue;
        }
        if (run.notifications) {
            const DWORD woke = WaitForMultipleObjects(count, run.events.data(), FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0 + count - 1) {
                Logger::LogA(0, "MediaEngine", "Stop capture ,Exit Thread!");
                break;
            }
        }

        DWORD readPosition = 0;
        if (FAILED(run.buffer->GetCurrentPosition(nullptr, &readPosition))) {
            Sleep(idleSleep);
            continue;
        }
        const int64_t read = int64_t(readPosition % run.bufferBytes);
        int64_t delta = read - int64_t(lastOffset);
        if (delta < 0) delta += run.bufferBytes;
        if (delta > int64_t(run.bufferBytes)) delta = run.bufferBytes;
        if (delta <= 0) {
            Sleep(idleSleep);
            continue;
        }

        void* part1 = nullptr;
        void* part2 = nullptr;
        DWORD bytes1 = 0;
        DWORD bytes2 = 0;
        if (run.buffer->Lock(lastOffset, DWORD(delta), &part1, &bytes1, &part2, &bytes2, 0) != DS_OK) {
            if (!run.notifications) Sleep(9);
            continue;
        }
        if (run.handler) {
            if (part1 && bytes1) run.handler->pushData(part1, int(bytes1));
            if (part2 && bytes2) run.handler->pushData(part2, int(bytes2));
        }
        const HRESULT unlocked = run.buffer->Unlock(part1, bytes1, part2, bytes2);
        lastOffset = DWORD((uint64_t(lastOffset) + bytes1 + bytes2) % run.bufferBytes);
        if (unlocked != DS_OK)
            Logger::LogW(3, L"KivVoice", L"capture_buffer_unlock|err=%d", int(GetLastError()));

        if (bytes1 + bytes2 > 0) {
            if (run.handler) run.handler->processData();
        } else {
            if (!run.notifications) Sleep(9);
            Logger::LogW(3, L"KivVoice", L"capture_buffer_empty");
        }
    }
    t_capturerOfThisThread = nullptr;
    // The last step: this may destroy the capturer itself.
    std::vector<HANDLE>().swap(run.events);
    {
        std::shared_ptr<void> owner;
        owner.swap(threadOwner);
    }
    pin.finish();
}

}  // namespace KivVoice
