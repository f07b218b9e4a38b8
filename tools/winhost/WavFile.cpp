/*
 * Reads a WAV file by walking its chunks: the format chunk fills in the sample layout, unknown
 * chunks are skipped, and the data chunk ends the walk by returning the first channel. The format
 * must therefore come before the data. Failures return an empty vector with a message in error;
 * rate is set only when a usable data chunk is found, and both pointers may be null.
 */
#include "WavFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace winhost {

namespace {

// Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<int16_t> readWavMono(const std::string& path, int* rate, std::string* error) {
    std::vector<int16_t> out;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        if (error) *error = "cannot open " + path;
        return out;
    }
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, f.get()) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        if (error) *error = path + " is not a WAV file";
        return out;
    }
    uint16_t channels = 0, bits = 0, format = 0;
    uint32_t sampleRate = 0;
    unsigned char head[8];
    while (std::fread(head, 1, 8, f.get()) == 8) {
        uint32_t size = le32(head + 4);
        // The upper limit keeps the read inside fmt; a format chunk of any other size is skipped
        // like an unknown one.
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16 && size < 1024) {
            unsigned char fmt[1024];
            if (std::fread(fmt, 1, size, f.get()) != size) break;
            format = le16(fmt);
            channels = le16(fmt + 2);
            sampleRate = le32(fmt + 4);
            bits = le16(fmt + 14);
            // Chunks are padded to an even length, and the pad byte is not part of size.
            if (size % 2) std::fseek(f.get(), 1, SEEK_CUR);
        } else if (std::memcmp(head, "data", 4) == 0) {
            // 0xFFFE is WAVE_FORMAT_EXTENSIBLE, which recorders use for PCM too.
            if ((format != 1 && format != 0xFFFE) || bits != 16 || channels == 0 || sampleRate == 0) {
                if (error) *error = path + " is not 16-bit PCM";
                return out;
            }
            // A recording stopped by a signal may carry a size of 0 or beyond the
            // end: read what is there.
            std::vector<int16_t> frames;
            int16_t block[4096];
            size_t got;
            while ((got = std::fread(block, sizeof(int16_t), 4096, f.get())) > 0) {
                frames.insert(frames.end(), block, block + got);
            }
            out.reserve(frames.size() / channels);
            // Takes the first sample of each frame and drops an incomplete last frame: five stereo
            // values give two samples.
            for (size_t i = 0; i + channels <= frames.size(); i += channels) out.push_back(frames[i]);
            if (rate) *rate = static_cast<int>(sampleRate);
            return out;
        } else {
            if (std::fseek(f.get(), static_cast<long>(size + (size % 2)), SEEK_CUR) != 0) break;
        }
    }
    // Also reached when a chunk is cut short or a seek fails.
    if (error) *error = path + " has no sample data";
    return out;
}

}  // namespace winhost
