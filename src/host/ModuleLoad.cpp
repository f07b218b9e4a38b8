// Everything the module does when it is loaded, in this order; unloading runs
// the matching static destructors in the reverse order. No thread is started,
// no device is opened and the configuration is not read here.
//
// To register a class: include its header and add its line at its marked
// place below:
//   const Framework::RegistrationToken s_fooToken =
//       registerClassAtLoad<KivVoice::Foo, KivVoice::IFoo>(BrokerName::Foo);
#include "audio/capture/KivAudioCapture.h"
#include "audio/dsp/PitchFilter.h"
#include "audio/dsp/WaveMixer.h"
#include "audio/dsp/WaveResampler2.h"
#include "audio/render/KivAudioRenderer.h"
#include "config/VoiceConfigManager.h"
#include "dampener/AudioDampener.h"
#include "device/VoiceDeviceManager.h"
#include "host/ClassRegistration.h"
#include "host/DeviceSignals.h"
#include "host/ThreadNames.h"
#include "kivvoice/BrokerNames.h"

namespace {

using Framework::RegistrationToken;
using KivVoice::registerClassAtLoad;
namespace BrokerName = KivVoice::BrokerName;

// 1. The voice configuration store is built on first use; only its release at
//    unload is arranged here (it then goes last).
struct VoiceConfigRelease {
    ~VoiceConfigRelease() { KivVoice::VoiceConfigManager::releaseInstance(); }
} s_voiceConfigRelease;

// 2. Pitch filter, mixer, sample converter, capture object.
const RegistrationToken s_pitchFilterToken =
    registerClassAtLoad<KivVoice::PitchFilter, KivVoice::IKivPitchFilter>(BrokerName::PitchFilter);
const RegistrationToken s_waveMixerToken =
    registerClassAtLoad<KivVoice::WaveMixerPlugin, KivVoice::IWaveMixer>(BrokerName::WaveMixerPlugin);
const RegistrationToken s_waveResamplerToken =
    registerClassAtLoad<KivVoice::WaveResampler2, KivVoice::IWaveSampler>(BrokerName::WaveResampler2);
const RegistrationToken s_audioCaptureToken =
    registerClassAtLoad<KivVoice::KivAudioCapture, KivVoice::IKivAudioCapture>(BrokerName::KivAudioCapture);

// 3. The host thread names (host/ThreadNames.cpp) are constants of the module.

// 4. Dampener, then the release at unload of the device layer's enumerator.
const RegistrationToken s_audioDampenerToken =
    registerClassAtLoad<KivVoice::AudioDampener, KivVoice::IAudioDampener>(BrokerName::AudioDampener);
//    The device layer's enumerator is made on first use and released by its
//    holder in device/EndpointObserver.cpp when the library unloads.

// 5. The socket library for the device manager's I/O service is started by
//    the first device manager, outside the loader lock (host/SocketLibrary.h).

// 6. Device manager.
const RegistrationToken s_voiceDeviceManagerToken =
    registerClassAtLoad<KivVoice::VoiceDeviceManager, KivVoice::IVoiceDeviceManager>(BrokerName::VoiceDeviceManager);

// 7. The named device signals and their holder.
const KivVoice::NamedDeviceSignals s_namedDeviceSignals;

// 8. Renderer.
const RegistrationToken s_rendererToken =
    registerClassAtLoad<KivVoice::KivAudioRenderer, KivVoice::IKivAudioRender>(BrokerName::KivAudioRenderer);

// 9. The table of played-audio stores and its lock: file-scope statics of
//    audio/dsp/PlaybackBuffer.cpp, made at load and destroyed at unload.

}  // namespace
