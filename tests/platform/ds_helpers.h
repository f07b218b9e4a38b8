// Small helpers shared by the platform layer's DirectSound suites.
#pragma once

#include <gtest/gtest.h>

#include "kivsim/clock.h"
#include "kivsim/com.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/windows.h"

namespace kivtest {

inline WAVEFORMATEX pcm(DWORD rate, WORD channels, WORD bits = 16) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Sets one notification position on a buffer that offers IDirectSoundNotify.
template <typename Buffer>
HRESULT notifyAt(const CComPtr<Buffer>& buffer, DWORD offset, HANDLE event) {
    CComPtr<IDirectSoundNotify> notify;
    HRESULT hr = buffer.QueryInterface(IID_IDirectSoundNotify, &notify);
    if (FAILED(hr)) return hr;
    DSBPOSITIONNOTIFY n{offset, event};
    return notify->SetNotificationPositions(1, &n);
}

// Simulated clock, the standard devices and no faults for every test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Clock::useSimulated();
        kivsim::Devices::reset();
        kivsim::Faults::clear();
        kivsim::Faults::resetCounts();
    }
    void TearDown() override {
        kivsim::Faults::clear();
        kivsim::Devices::reset();
        kivsim::Clock::useRealTime();
    }
};

}  // namespace kivtest
