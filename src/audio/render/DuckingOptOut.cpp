#include "audio/render/DuckingOptOut.h"

#include "kivwin/com.h"

#if __has_include("kivwin/mmdevice.h")
#include "kivwin/mmdevice.h"
#define KIV_HAVE_CORE_AUDIO 1
#endif

namespace KivVoice {

#ifdef KIV_HAVE_CORE_AUDIO

namespace {
template <class T>
void release(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}
}  // namespace

bool optOutOfDucking() {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* endpoint = nullptr;
    IAudioSessionManager2* manager = nullptr;
    IAudioSessionControl* control = nullptr;
    IAudioSessionControl2* control2 = nullptr;
    bool done = false;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        enumerator != nullptr &&
        SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint)) && endpoint != nullptr &&
        SUCCEEDED(endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr,
                                     reinterpret_cast<void**>(&manager))) &&
        manager != nullptr && SUCCEEDED(manager->GetAudioSessionControl(nullptr, 0, &control)) &&
        control != nullptr &&
        SUCCEEDED(control->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(&control2))) &&
        control2 != nullptr) {
        done = SUCCEEDED(control2->SetDuckingPreference(TRUE));
    }
    release(control2);
    release(control);
    release(manager);
    release(endpoint);
    release(enumerator);
    return done;
}

#else

// Without the session interfaces only the first step can be taken: the
// device enumerator is asked for and released again; nothing is opted out.
bool optOutOfDucking() {
    static const CLSID kMMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
    static const IID kIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
    IUnknown* enumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(kMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        enumerator != nullptr) {
        enumerator->Release();
    }
    return false;
}

#endif

}  // namespace KivVoice
