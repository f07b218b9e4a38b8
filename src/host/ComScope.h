// COM for the time of one scope on the calling thread, in the multithreaded
// model. A thread that already has COM keeps its apartment (an STA answers
// RPC_E_CHANGED_MODE) and its calls run there; only an initialisation this
// scope made is undone when it ends.
#pragma once

#include "kivwin/com.h"

namespace KivVoice {

class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    HRESULT result() const { return result_; }

private:
    const HRESULT result_;
};

}  // namespace KivVoice
