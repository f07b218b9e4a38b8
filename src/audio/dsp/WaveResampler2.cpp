#include "audio/dsp/WaveResampler2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// Largest block a call takes, in bytes of its input and of its output: what
// a 32-bit process can hold next to the caller's own buffers.
constexpr uint64_t kMaxBlockBytes = uint64_t{256} << 20;

// soxr is fed the input in pieces of at most this many output frames and
// this many bytes of input at 16 bits, so its buffers and the spare buffer
// stay small however large a block is.
constexpr uint64_t kPieceFrames = 4096;
constexpr uint64_t kPieceInputBytes = uint64_t{1} << 20;

// Work buffers larger than this (more than a piece of any stream needs) are
// given back after the call.
constexpr size_t kKeptBufferBytes = size_t{8} << 20;

// Sample rates and channel counts of real audio streams; anything beyond
// them is refused before soxr is asked (it spins on rates of hundreds of
// megahertz and allocates per channel).
constexpr int32_t kMinSampleRate = 1000;
constexpr int32_t kMaxSampleRate = 768000;
constexpr int32_t kMaxChannels = 256;

bool validDepth(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

bool supportedFormat(const WaveSampleFormat& f) {
    if (f.channels < 1 || f.channels > kMaxChannels) return false;
    if (f.sampleRate < kMinSampleRate || f.sampleRate > kMaxSampleRate) return false;
    if (f.sampleType == kWaveSampleFloat) return f.bitsPerSample == 32;
    if (f.sampleType == kWaveSampleInt) return validDepth(f.bitsPerSample);
    return false;
}

bool unconfigured(const WaveSampleFormat& f) {
    return f.sampleType == 0 && f.channels == 0 && f.sampleRate == 0 && f.bitsPerSample == 0;
}

// Width of a sample inside the converter: float, or integer carried as 16 bits.
uint64_t workWidth(const WaveSampleFormat& f) { return f.sampleType == kWaveSampleFloat ? 4 : 2; }

// Bytes of one frame in the caller's format.
uint64_t frameBytes(const WaveSampleFormat& f) {
    return static_cast<uint64_t>(f.bitsPerSample / 8) * static_cast<uint64_t>(f.channels);
}

// Frames a block of `frames` input frames yields at the output rate, rounded
// up (`roundUp`) or truncated.
uint64_t expectedFrames(uint64_t frames, const WaveSampleFormat& in, const WaveSampleFormat& out, bool roundUp = true) {
    const uint64_t inRate = static_cast<uint32_t>(in.sampleRate);
    const uint64_t outRate = static_cast<uint32_t>(out.sampleRate);
    return (frames * outRate + (roundUp ? inRate - 1 : 0)) / inRate;
}

// Frames of room beyond the requested output that soxr's interleaving may
// touch: with two or more channels it reads past the last frame it is given.
constexpr uint64_t kConverterSlackFrames = 16;

// Unaligned sample access: the caller's buffers carry no alignment promise.
template <class T>
T load(const char* p, uint64_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}

template <class T>
void store(char* p, uint64_t i, T v) {
    std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}

int32_t readSample(const unsigned char* p, int bits) {
    switch (bits) {
        case 8:
            return static_cast<int8_t>(p[0]);
        case 16:
            return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        case 24: {
            const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16);
            return static_cast<int32_t>(u << 8) >> 8;
        }
        default:
            return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
    }
}

void writeSample(unsigned char* p, int bits, int32_t s) {
    const uint32_t u = static_cast<uint32_t>(s);
    for (int b = 0; b < bits / 8; ++b) p[b] = static_cast<unsigned char>(u >> (8 * b));
}

// One sample from `from` bits to `to` bits. Narrowing from 24 bits keeps the
// most significant bytes (rounds toward minus infinity); every other
// narrowing divides, truncating toward zero.
int32_t convertSample(int32_t s, int from, int to) {
    if (to > from) return static_cast<int32_t>(static_cast<int64_t>(s) * (int64_t{1} << (to - from)));
    if (from == 24) return s >> (from - to);
    return s / (int32_t{1} << (from - to));
}

// Float to 16-bit with the block's own scale. Non-finite samples take no part
// in the peak; NaN becomes 0 and the infinities full scale.
void floatBlockToInt16(const char* in, uint64_t count, char* out) {
    float peak = -9999.0f;
    for (uint64_t i = 0; i < count; ++i) {
        const float a = std::fabs(load<float>(in, i));
        if (std::isfinite(a) && a > peak) peak = a;
    }
    // At a peak of 32768 and above the scale 32768/peak - 1 would reach zero
    // or turn negative (silence or inverted sound); the peak then maps to
    // 32767 instead.
    float scale = peak < 1.0f ? 32768.0f : 32768.0f / peak - 1.0f;
    if (!(scale > 0.0f)) scale = 32767.0f / peak;
    for (uint64_t i = 0; i < count; ++i) {
        const float x = load<float>(in, i);
        int16_t s;
        if (std::isnan(x)) {
            s = 0;
        } else if (std::isinf(x)) {
            s = x > 0 ? int16_t{32767} : int16_t{-32768};
        } else {
            s = static_cast<int16_t>(static_cast<int32_t>(std::max(-32767.0f, std::min(32767.0f, x * scale))));
        }
        store<int16_t>(out, i, s);
    }
}

int16_t mixToMono(int32_t a, int32_t b) {
    if (a < 0 && b < 0) {
        // a + b + a*b/32767: compressed, stays above -32767.
        return static_cast<int16_t>(static_cast<int32_t>((b / 65534.0 + 0.5) * (a + 32767) * 2.0 - 32767.0));
    }
    if (a > 0 && b > 0) return static_cast<int16_t>(std::min(a + b, 32000));
    return static_cast<int16_t>(a + b);
}

float mixToMono(float a, float b) {
    // The 16-bit rule in float units (full scale 1.0).
    constexpr double kFull = 32767.0 / 32768.0;
    if (a < 0 && b < 0) return static_cast<float>((b / (2.0 * kFull) + 0.5) * (a + kFull) * 2.0 - kFull);
    if (a > 0 && b > 0) return std::min(a + b, 0.9765625f);
    return a + b;
}

// Rearranges `frames` frames in place from `inCh` to `outCh` channels.
template <class T>
void rearrangeChannels(char* work, uint64_t frames, uint64_t inCh, uint64_t outCh) {
    if (outCh > inCh) {
        for (uint64_t f = frames; f-- > 0;) {
            const T s0 = load<T>(work, f * inCh);
            const T s1 = inCh == 1 ? s0 : load<T>(work, f * inCh + 1);
            store<T>(work, f * outCh, s0);
            store<T>(work, f * outCh + 1, s1);
            for (uint64_t c = 2; c < outCh; ++c) store<T>(work, f * outCh + c, T(0));
        }
    } else if (outCh == 1) {
        for (uint64_t f = 0; f < frames; ++f) {
            const T a = load<T>(work, f * inCh);
            const T b = load<T>(work, f * inCh + 1);
            store<T>(work, f, mixToMono(a, b));
        }
    } else {
        // Fewer channels, at least two: the first outCh channels are kept.
        for (uint64_t f = 0; f < frames; ++f)
            for (uint64_t c = 0; c < outCh; ++c) store<T>(work, f * outCh + c, load<T>(work, f * inCh + c));
    }
}

// One failure line: an event word, then the reason and both formats.
void logFormats(const wchar_t* event, const wchar_t* reason, const WaveSampleFormat& in, const WaveSampleFormat& out) {
    Logger::LogW(3, L"KivVoice",
                 L"%s|reason=%s, in=%d/%d/%d/%d, out=%d/%d/%d/%d (type/channels/rate/bits)", event, reason, in.sampleType, in.channels, in.sampleRate, in.bitsPerSample, out.sampleType, out.channels,
                 out.sampleRate, out.bitsPerSample);
}

}  // namespace

WaveResampler2::WaveResampler2()
    : convertBuffer_(), spareOutput_(), inputFormat_(), outputFormat_(), resampler_(nullptr), heldOutput_(), pieceInput_(), ownInput_(), delay_(0), largestDelay_(0), refusalLogged_(false), heldLogged_(false), dropLogged_(false) {}

WaveResampler2::~WaveResampler2() {
    if (resampler_) soxr_delete(resampler_);
}

void WaveResampler2::configure(const WaveSampleFormat (&formats)[2]) {
    inputFormat_ = formats[0];
    outputFormat_ = formats[1];
    refusalLogged_ = false;
    heldLogged_ = false;
    dropLogged_ = false;
    largestDelay_ = 0;
    delay_ = 0;
    heldOutput_.clear();
    heldOutput_.shrink_to_fit();
    if (resampler_) {
        soxr_delete(resampler_);
        resampler_ = nullptr;
    }
    if (!supportedFormat(inputFormat_) || !supportedFormat(outputFormat_)) {
        // Kept as given; every block is refused until the next configure.
        logFormats(L"wave_resampler_configure", L"unsupported format", inputFormat_, outputFormat_);
        refusalLogged_ = true;
        return;
    }
    if (static_cast<uint32_t>(inputFormat_.sampleRate) == static_cast<uint32_t>(outputFormat_.sampleRate)) return;

    soxr_io_spec_t io;
    io.itype = inputFormat_.sampleType != 0 ? SOXR_INT16_I : SOXR_FLOAT32_I;
    io.otype = outputFormat_.sampleType != 0 ? SOXR_INT16_I : SOXR_FLOAT32_I;
    io.scale = 1.0;
    io.e = nullptr;
    io.flags = 0;
    const bool bothMulti = inputFormat_.channels >= 2 && outputFormat_.channels >= 2;
    const soxr_quality_spec_t quality = soxr_quality_spec(bothMulti ? SOXR_VHQ : SOXR_QQ, 0);
    soxr_runtime_spec_t runtime;
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;
    runtime.coef_size_kbytes = 400;
    runtime.num_threads = 1;
    runtime.e = nullptr;
    runtime.flags = 0;
    soxr_error_t error = nullptr;
    soxr_t handle = soxr_create(static_cast<double>(inputFormat_.sampleRate),
                                static_cast<double>(outputFormat_.sampleRate),
                                static_cast<unsigned>(inputFormat_.channels), &error, &io, &quality, &runtime);
    if (error || !handle) {
        if (handle) soxr_delete(handle);
        logFormats(L"wave_resampler_configure", L"rate converter not created, converting at the input rate", inputFormat_, outputFormat_);
        return;
    }
    resampler_ = handle;
    measureDelay();
}

int WaveResampler2::refuse(const wchar_t* why) {
    if (!refusalLogged_) {
        refusalLogged_ = true;
        logFormats(L"wave_resampler_process", why, inputFormat_, outputFormat_);
    }
    return 0;
}

int WaveResampler2::process(const void* in, int inBytes, void* out, unsigned* outCapacity) {
    int result = 0;
    try {
        result = processBlock(in, inBytes, out, outCapacity);
    } catch (const std::bad_alloc&) {
        // Refused rather than crash: the block is lost, the object stays usable.
        logFormats(L"wave_resampler_process", L"out of memory, block dropped", inputFormat_, outputFormat_);
        result = 0;
    }
    releaseLargeBuffers();
    return result;
}

void WaveResampler2::releaseLargeBuffers() {
    for (std::vector<char>* v : {&convertBuffer_, &spareOutput_, &pieceInput_, &ownInput_})
        if (v->capacity() > kKeptBufferBytes) std::vector<char>().swap(*v);
}

int WaveResampler2::processBlock(const void* in, int inBytes, void* out, unsigned* outCapacity) {
    if (!out || !outCapacity) return refuse(L"no output buffer");
    const uint64_t cap = *outCapacity;
    const WaveSampleFormat fi = inputFormat_;
    const WaveSampleFormat fo = outputFormat_;
    if (unconfigured(fi) && unconfigured(fo)) return 0;
    if (!supportedFormat(fi) || !supportedFormat(fo)) return refuse(L"unsupported format");
    if (!in || inBytes <= 0) return refuse(L"empty input");
    const uint64_t frames = static_cast<uint64_t>(inBytes) / frameBytes(fi);
    if (frames == 0) return refuse(L"shorter than one frame");
    if (resampler_) return convertRate(static_cast<const char*>(in), frames, cap, static_cast<char*>(out));

    // Input depth: integer PCM is carried as 16 bits.
    const char* src = static_cast<const char*>(in);
    if (fi.sampleType == kWaveSampleInt && fi.bitsPerSample != 16) {
        const int n = convertBits(in, inBytes, convertBuffer_, fi.bitsPerSample, 16);
        if (n <= 0) return refuse(L"input shorter than one sample");
        src = convertBuffer_.data();
    }

    // Without a rate converter the block keeps its frame count (also when
    // the converter could not be made) and must fit whole.
    const uint64_t inCh = static_cast<uint64_t>(fi.channels);
    const uint64_t outCh = static_cast<uint64_t>(fo.channels);
    const uint64_t inWidth = workWidth(fi);
    const uint64_t outWidth = workWidth(fo);
    const uint64_t outFrame = frameBytes(fo);
    if (frames > cap / outFrame) return refuse(L"output buffer too small");
    const uint64_t need = std::max({inCh * frames * outWidth, outCh * frames * outWidth, frames * outFrame});
    if (need > kMaxBlockBytes) return refuse(L"too large");

    char* work = static_cast<char*>(out);
    const bool useSpare = cap < need;
    if (useSpare) {
        if (spareOutput_.size() < need) spareOutput_.resize(need);
        work = spareOutput_.data();
    }

    // Sample type.
    const uint64_t samples = frames * inCh;
    if (fi.sampleType == fo.sampleType) {
        std::memmove(work, src, samples * inWidth);  // `out` may be `in`
    } else if (fi.sampleType == kWaveSampleFloat) {
        floatBlockToInt16(src, samples, work);  // narrows front to back: `out` may be `in`
    } else {
        // Widens back to front, so that `out` may be `in`.
        for (uint64_t i = samples; i-- > 0;)
            store<float>(work, i, static_cast<float>(load<int16_t>(src, i)) * 3.0517578125e-05f);
        for (uint64_t i = samples; i < outCh * frames; ++i) store<float>(work, i, 0.0f);
    }
    if (finishFrames(work, frames) < 0) return refuse(L"output depth conversion failed");

    const uint64_t result = outFrame * frames;
    if (useSpare) std::memcpy(out, spareOutput_.data(), result);
    return static_cast<int>(result);
}

int64_t WaveResampler2::finishFrames(char* work, uint64_t frames) {
    const WaveSampleFormat& fi = inputFormat_;
    const WaveSampleFormat& fo = outputFormat_;
    const uint64_t inCh = static_cast<uint64_t>(fi.channels);
    const uint64_t outCh = static_cast<uint64_t>(fo.channels);
    const uint64_t outWidth = workWidth(fo);
    if (frames == 0) return 0;
    // Channel stage, in place at the output width.
    uint64_t bytes = inCh * frames * outWidth;
    if (inCh != outCh) {
        if (fo.sampleType == kWaveSampleFloat)
            rearrangeChannels<float>(work, frames, inCh, outCh);
        else
            rearrangeChannels<int16_t>(work, frames, inCh, outCh);
        bytes = outCh * frames * outWidth;
    }
    // Output depth.
    if (fo.sampleType == kWaveSampleInt && fo.bitsPerSample != 16) {
        const int n = convertBits(work, static_cast<int>(bytes), convertBuffer_, 16, fo.bitsPerSample);
        if (n <= 0) return -1;
        std::memcpy(work, convertBuffer_.data(), static_cast<size_t>(n));
        bytes = static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(bytes);
}

int WaveResampler2::convertRate(const char* in, uint64_t frames, uint64_t cap, char* out) {
    const WaveSampleFormat fi = inputFormat_;
    const WaveSampleFormat fo = outputFormat_;
    const uint64_t inCh = static_cast<uint64_t>(fi.channels);
    const uint64_t outCh = static_cast<uint64_t>(fo.channels);
    const uint64_t inWidth = workWidth(fi);
    const uint64_t outWidth = workWidth(fo);
    const uint64_t rawFrame = frameBytes(fi);
    const uint64_t outFrame = frameBytes(fo);

    // The caller's buffer must hold the block's frames at the output rate,
    // truncated; refused before soxr is touched, so the caller may offer the
    // block again. Output beyond the buffer is held for the next call.
    const uint64_t capBytes = cap / outFrame * outFrame;
    if (std::max<uint64_t>(expectedFrames(frames, fi, fo, false), 1) > cap / outFrame)
        return refuse(L"output buffer too small");
    const uint64_t blockBytes = expectedFrames(frames, fi, fo) * outFrame;
    if (frames * rawFrame > kMaxBlockBytes || blockBytes > kMaxBlockBytes) return refuse(L"too large");

    // In place, output would overwrite input not yet read: read a copy.
    const uint64_t inLength = frames * rawFrame;
    const uintptr_t inAt = reinterpret_cast<uintptr_t>(in);
    const uintptr_t outAt = reinterpret_cast<uintptr_t>(out);
    if (inAt < outAt + cap && outAt < inAt + inLength) {
        ownInput_.assign(in, in + inLength);
        in = ownInput_.data();
    }

    // Held output first.
    const uint64_t fromHeld = std::min<uint64_t>(heldOutput_.size(), capBytes);
    if (fromHeld > 0) std::memcpy(out, heldOutput_.data(), fromHeld);
    heldOutput_.erase(heldOutput_.begin(), heldOutput_.begin() + static_cast<std::ptrdiff_t>(fromHeld));
    uint64_t written = fromHeld;

    // Input frames per piece: at most kPieceFrames frames of output each.
    const uint64_t inRate = static_cast<uint32_t>(fi.sampleRate);
    const uint64_t outRate = static_cast<uint32_t>(fo.sampleRate);
    const uint64_t pieceInFrames =
        std::max<uint64_t>(std::min(kPieceFrames * inRate / outRate, kPieceInputBytes / (inCh * inWidth)), 1);
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min(pieceInFrames, frames - done);
        const char* piece = in + done * rawFrame;
        if (fi.sampleType == kWaveSampleInt && fi.bitsPerSample != 16) {
            if (convertBits(piece, static_cast<int>(n * rawFrame), pieceInput_, fi.bitsPerSample, 16) <= 0) {
                refuse(L"input depth conversion failed");
                return static_cast<int>(written);  // what the caller's buffer holds already
            }
            piece = pieceInput_.data();
        }
        for (uint64_t offset = 0; offset < n;) {
            // soxr is offered the piece's frames rounded up plus what it holds
            // back; with two or more channels it touches a few frames beyond.
            const int delay = converterDelay();
            largestDelay_ = std::max(largestDelay_, delay);
            const uint64_t room = expectedFrames(n - offset, fi, fo) + static_cast<uint64_t>(delay) + 1;
            const uint64_t need = std::max({inCh * room * outWidth, outCh * room * outWidth, room * outFrame}) +
                                  kConverterSlackFrames * inCh * outWidth;
            if (spareOutput_.size() < need) spareOutput_.resize(need);
            size_t consumed = 0;
            size_t produced = 0;
            const soxr_error_t error = soxr_process(resampler_, piece + offset * inCh * inWidth, n - offset, &consumed,
                                                    spareOutput_.data(), room, &produced);
            measureDelay();
            if (error) {
                refuse(L"rate converter failed");
                return static_cast<int>(written);
            }
            const int64_t bytes = finishFrames(spareOutput_.data(), produced);
            if (bytes < 0) {
                refuse(L"output depth conversion failed");
                return static_cast<int>(written);
            }
            // Into the caller's buffer as far as it goes (nothing is held yet
            // unless the buffer is full), the rest held back.
            const char* fresh = spareOutput_.data();
            const uint64_t toOut = heldOutput_.empty() ? std::min<uint64_t>(uint64_t(bytes), capBytes - written) : 0;
            if (toOut > 0) std::memcpy(out + written, fresh, toOut);
            written += toOut;
            heldOutput_.insert(heldOutput_.end(), fresh + toOut, fresh + bytes);
            offset += consumed;
            if (consumed == 0 && produced == 0) break;  // nothing moves: do not spin
        }
        done += n;
    }
    limitHeldOutput(blockBytes);
    return static_cast<int>(written);
}

void WaveResampler2::limitHeldOutput(uint64_t blockBytes) {
    // A caller that offers less room than the stream yields makes the held
    // output grow: past one block beyond what the converter holds itself
    // (its start comes out in a burst of about that size) it is told; sized
    // as the interface says for a stream, it never gets there. Past two
    // blocks or 200 ms the oldest frames are dropped.
    const uint64_t outFrame = frameBytes(outputFormat_);
    const uint64_t burst = static_cast<uint64_t>(largestDelay_) * outFrame;
    if (heldOutput_.size() > blockBytes + burst && !heldLogged_) {
        heldLogged_ = true;
        logFormats(L"wave_resampler_process",
                   L"output buffer short of the stream, held output above one block (room needed: the block's "
                   L"frames at the output rate rounded up, plus one)",
                   inputFormat_, outputFormat_);
    }
    const uint64_t limit =
        std::max(2 * blockBytes, static_cast<uint64_t>(static_cast<uint32_t>(outputFormat_.sampleRate)) / 5 * outFrame);
    if (heldOutput_.size() > limit) {
        const uint64_t excess = heldOutput_.size() - limit;
        heldOutput_.erase(heldOutput_.begin(), heldOutput_.begin() + static_cast<std::ptrdiff_t>(excess));
        if (!dropLogged_) {
            dropLogged_ = true;
            logFormats(L"wave_resampler_process", L"output buffer too small, oldest frames dropped", inputFormat_, outputFormat_);
        }
    }
}

void WaveResampler2::processInto(const int16_t* in, int inBytes, std::vector<char>& out) {
    const WaveSampleFormat& fi = inputFormat_;
    const WaveSampleFormat& fo = outputFormat_;
    uint64_t size = 0;
    if (supportedFormat(fi) && supportedFormat(fo) && inBytes > 0) {
        const uint64_t inFrames = static_cast<uint64_t>(inBytes) / frameBytes(fi);
        const uint64_t frames = std::max<uint64_t>(expectedFrames(inFrames, fi, fo), 1);
        size = std::min(frames * frameBytes(fo) + static_cast<uint64_t>(pendingBytes()), kMaxBlockBytes);
    }
    out.resize(size);
    unsigned capacity = static_cast<unsigned>(size);
    const int n = process(in, inBytes, out.data(), &capacity);
    out.resize(static_cast<size_t>(std::max(n, 0)));
}

int WaveResampler2::pendingFrames() const {
    if (!supportedFormat(outputFormat_)) return 0;
    const int64_t frames = int64_t(converterDelay()) + int64_t(heldOutput_.size() / frameBytes(outputFormat_));
    return frames > INT_MAX ? INT_MAX : static_cast<int>(frames);
}

int WaveResampler2::heldFrames() const {
    if (!supportedFormat(outputFormat_)) return 0;
    return static_cast<int>(heldOutput_.size() / frameBytes(outputFormat_));
}

int WaveResampler2::converterDelay() const { return delay_; }

void WaveResampler2::measureDelay() {
    delay_ = 0;
    if (!resampler_ || soxr_error(resampler_)) return;
    const double delay = soxr_delay(resampler_);
    if (!(delay > 0.0)) return;
    delay_ = delay >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(delay);
}

int WaveResampler2::pendingBytes() const {
    const int64_t bytes = static_cast<int64_t>(pendingFrames()) * (outputFormat_.bitsPerSample / 8) * outputFormat_.channels;
    return bytes > 0 && bytes <= INT_MAX ? static_cast<int>(bytes) : 0;
}

int WaveResampler2::convertBits(const void* source, int length, std::vector<char>& target, int fromBits, int toBits) {
    if (!validDepth(fromBits) || !validDepth(toBits) || length < 0 || (length > 0 && !source)) return 0;
    const unsigned char* src = static_cast<const unsigned char*>(source);
    if (fromBits == toBits) {
        target.assign(src, src + length);
        return length;
    }
    const int64_t size = static_cast<int64_t>(length) * toBits / fromBits;
    target.resize(static_cast<size_t>(size));
    unsigned char* dst = reinterpret_cast<unsigned char*>(target.data());
    const int fromBytes = fromBits / 8;
    const int toBytes = toBits / 8;
    const int samples = length / fromBytes;
    for (int i = 0; i < samples; ++i) {
        const int32_t s = readSample(src + static_cast<size_t>(i) * fromBytes, fromBits);
        writeSample(dst + static_cast<size_t>(i) * toBytes, toBits, convertSample(s, fromBits, toBits));
    }
    return static_cast<int>(size);
}

int WaveResampler2::floatToInt16(const float* x, int count, int16_t* out) {
    if (!x || !out || count <= 0) return 0;
    floatBlockToInt16(reinterpret_cast<const char*>(x), static_cast<uint64_t>(count), reinterpret_cast<char*>(out));
    return 2 * count;
}

}  // namespace KivVoice
