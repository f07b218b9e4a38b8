#include "audio/render/DuckingOptOut.h"

#include "kivwin/audiopolicy.h"
#include "kivwin/com.h"
#include "kivwin/mmdevice.h"

namespace KivVoice {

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

}  // namespace KivVoice
