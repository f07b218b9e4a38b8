// Broker names of the voice module's classes: the module file name, "@", the
// namespace, ".", the class. Hosts obtain the objects under these names.
#pragma once

namespace KivVoice {
namespace BrokerName {

inline constexpr wchar_t PitchFilter[] = L"kivvoice.dll@KivVoice.PitchFilter";
inline constexpr wchar_t WaveMixerPlugin[] = L"kivvoice.dll@KivVoice.WaveMixerPlugin";
inline constexpr wchar_t WaveResampler2[] = L"kivvoice.dll@KivVoice.WaveResampler2";
inline constexpr wchar_t KivAudioCapture[] = L"kivvoice.dll@KivVoice.KivAudioCapture";
inline constexpr wchar_t AudioDampener[] = L"kivvoice.dll@KivVoice.AudioDampener";
inline constexpr wchar_t VoiceDeviceManager[] = L"kivvoice.dll@VoiceDeviceManager";
inline constexpr wchar_t KivAudioRenderer[] = L"kivvoice.dll@KivVoice.KivAudioRenderer";

}  // namespace BrokerName
}  // namespace KivVoice
