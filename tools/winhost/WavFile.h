// Reading 16-bit PCM WAV files (the test speech and the speaker recording).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winhost {

// The first channel of a 16-bit PCM WAV file, and its sample rate. Empty (and
// `error` set) when the file cannot be read or is not 16-bit PCM.
std::vector<int16_t> readWavMono(const std::string& path, int* rate, std::string* error);

}  // namespace winhost
