// Writes the seed inputs of every fuzz target into <folder>/<target>/: real
// Opus and Speex streams, voice configuration documents (plain and
// enciphered), real canceller snapshots, and typical calls of the building
// blocks. The inputs follow each target's input layout.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "audio/codec/OpusEncoder.h"
#include "audio/codec/SpeexEncoder.h"
#include "audio/dsp/EchoSnapshot.h"
#include "kivhost/CryptUtil.h"

using namespace KivVoice;

namespace {

typedef std::vector<uint8_t> Bytes;

// Set once by main before a generator runs; save builds its paths from it.
std::string root;
int written = 0;

// Writes the low n bytes of v, lowest first, which is the order in which Input::u16 and Input::u32
// read them. Negative steps pass through as their 16-bit pattern: -40 becomes 0xffd8, stored as d8
// ff.
void put(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

void save(const std::string& target, const std::string& name, const Bytes& b) {
    const std::string dir = root + "/" + target;
    // The results of both mkdir calls are ignored because the folders usually exist after the
    // first seed. Just the last level of root is created, so its parent must exist.
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    // A seed that cannot be opened is skipped and stays out of the count that main prints.
    if (!f) return;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    ++written;
}

// 40 ms of a voice-like signal at 24000 Hz: two harmonics gliding, plus noise.
std::vector<int16_t> speechFrame(int index) {
    std::vector<int16_t> pcm(960);
    // Seeding the noise from the frame index makes each frame repeatable, so a new run gives the
    // same signal.
    uint32_t seed = 99u + static_cast<uint32_t>(index);
    for (int i = 0; i < 960; ++i) {
        // Time runs on across frames: frame 1 starts at sample 960, which is 0.04 s.
        const double t = (index * 960 + i) / 24000.0;
        const double f0 = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
        seed = seed * 1664525u + 1013904223u;
        // The shifted seed is 0 to 4095, so the noise adds 0 to just under 600. The sum stays
        // within about 9600 either way and fits 16 bits.
        const double v = 6000 * std::sin(2 * M_PI * f0 * t) + 3000 * std::sin(2 * M_PI * 2.5 * f0 * t) +
                         300.0 * static_cast<int32_t>(seed >> 20) / 2048.0;
        pcm[size_t(i)] = static_cast<int16_t>(v);
    }
    return pcm;
}

// Feeds consecutive speech frames to one encoder, so its state carries over as in a real stream.
// The result can hold fewer packets than frames.
std::vector<Bytes> encodeStream(IAudioEncoder& enc, int frames) {
    enc.init();
    enc.create();
    std::vector<Bytes> packets;
    EncodedBuffer out;
    for (int f = 0; f < frames; ++f) {
        const std::vector<int16_t> pcm = speechFrame(f);
        // The length is in bytes: 960 samples give 1920.
        enc.encode(pcm.data(), static_cast<int32_t>(pcm.size() * 2), &out);
        // The encoder may take a frame without giving a packet. The bytes are copied out because
        // the same buffer serves the next frame.
        if (out.consumed > 0 && out.length > 0) packets.emplace_back(out.data, out.data + out.length);
    }
    return packets;
}

// Render road: header (codec, rate 24000, mono, 40 ms, tick, timestamp),
// then packets 40 ms apart, some swapped or lost, with pulls in between.
void renderRoad() {
    KOpusEncoder opus;
    SpeexEncoder speex;
    // The order matters: the index is also the codec byte, whose low bit makes the target choose
    // codec type 2 for 0 (Speex here) and 1 for 1 (Opus).
    const std::vector<Bytes> streams[2] = {encodeStream(speex, 30), encodeStream(opus, 30)};
    for (int codec = 0; codec < 2; ++codec) {
        for (int variant = 0; variant < 3; ++variant) {
            // The three zeros are table indexes and flags that the target reads as 24000 Hz, mono
            // and 40 ms, matching speechFrame.
            Bytes b = {static_cast<uint8_t>(codec), 0, 0, 0};
            put(b, 1000, 4);
            put(b, 40, 4);
            const std::vector<Bytes>& packets = streams[codec];
            for (size_t i = 0; i < packets.size(); ++i) {
                size_t k = i;
                if (variant == 1 && i % 5 == 3 && i + 1 < packets.size()) k = i + 1;  // swapped pair
                if (variant == 1 && i % 5 == 4) k = i - 1;
                if (variant == 2 && i % 4 == 2) continue;  // lost
                b.push_back(0);                            // packet on channel 0
                b.push_back(40);                           // ticks
                // For the pair at i = 3 and 4, packet 4 goes first with a step of +80, then packet
                // 3 with -40, so the later timestamp arrives before the earlier one.
                const int delta = (variant == 1 && (i % 5 == 3 || i % 5 == 4)) ? (i % 5 == 3 ? 80 : -40) : 40;
                put(b, static_cast<uint16_t>(static_cast<int16_t>(delta)), 2);
                // The target takes this length modulo 1500, so a packet is read back whole only if
                // it is shorter than that.
                put(b, static_cast<uint32_t>(packets[k].size()), 2);
                b.insert(b.end(), packets[k].begin(), packets[k].end());
                if (i % 2 == 1) {
                    b.push_back(3);  // two pulls
                    // The target pulls 1 + value % 8 times, so 1 means two.
                    b.push_back(1);
                }
            }
            save("render_road", (codec ? "opus_" : "speex_") + std::to_string(variant), b);
        }
    }
}

// Beyond the plain first document, these cover a repeated name, a negative number, an upper-case
// boolean, an empty name, nesting, CDATA and a comment.
const char* const kDocuments[] = {
    "<datafile><int name=\"speex_priority\">3</int><bool name=\"speex_active\">true</bool>"
    "<double name=\"vad_sensitivity\">0.5</double><string name=\"label\">voice</string></datafile>",
    "<?xml version=\"1.0\"?><datafile><int name=\"vad_priority\">-2</int><int name=\"vad_priority\">7</int>"
    "<bool name=\"speex_active\">FALSE</bool><string name=\"\">empty key</string></datafile>",
    "<datafile><group><int name=\"speex_priority\">3</int></group><![CDATA[x]]><!-- c --></datafile>",
};

void voiceConfig() {
    CryptUtil::SetKey("00112233445566778899aabbccddeeff");  // the fuzz target's key
    int n = 0;
    for (const char* doc : kDocuments) {
        for (uint8_t mode = 0; mode < 3; ++mode) {
            // Modes 0 and 1 carry the same plain text and differ in this byte alone; mode 2
            // carries the enciphered form.
            Bytes b = {mode};
            if (mode == 2) {
                unsigned char* out = nullptr;
                int size = 0;
                const std::string text(doc);
                if (!CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>(text.data()),
                                                      static_cast<int>(text.size()), &out, &size))
                    continue;
                b.insert(b.end(), out, out + size);
                // The buffer comes from the call above and is released here once copied.
                delete[] out;
            } else {
                append(b, doc);
            }
            save("voice_config", "doc" + std::to_string(n) + "_mode" + std::to_string(mode), b);
        }
        // Advances per document even when enciphering failed, so the number in a file name is
        // always the index in kDocuments.
        ++n;
    }
}

// Canceller snapshots: patches of a saved one (at the header, the image and
// the arrays), and a whole small snapshot as a raw block.
void echoSnapshot() {
    save("echo_snapshot", "unpatched", Bytes{0, 0, 0, 0});
    // Mode 0, shape 1 (160-sample frames at 16000 Hz), three patches. Each patch is a four-byte
    // offset, a length byte and the data.
    Bytes patched = {0, 1, 3};
    for (uint32_t at : {48u, 208u, 4000u}) {
        put(patched, at, 4);
        patched.push_back(4);
        put(patched, 0x7fc00000u, 4);
    }
    // The size adjustment: 0 leaves the block at its saved length.
    patched.push_back(0);
    save("echo_snapshot", "patched", patched);

    SpeexEchoCancellerState* st = speex_echo_create(8, 40, 1, 1);
    std::vector<int16_t> mic(8), far(8), out(8);
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 8; ++i) {
            far[size_t(i)] = static_cast<int16_t>(3000 * std::sin(0.3 * (f * 8 + i)));
            mic[size_t(i)] = static_cast<int16_t>(far[size_t(i)] / 2);
        }
        speex_echo_cancel_frame(st, mic.data(), far.data(), out.data());
    }
    int size = 0;
    speex_echo_snapshot_save(st, nullptr, &size);
    // Every byte starts as 1 and the snapshot is written from the second on, so the first remains
    // as the odd mode byte that selects a raw block.
    Bytes raw(size_t(size) + 1, 1);
    speex_echo_snapshot_save(st, raw.data() + 1, &size);
    speex_echo_destroy(st);
    save("echo_snapshot", "raw_8x5", raw);
}

// Building blocks: typical resampler set-ups, a pitch run, a mix.
void dspBlocks() {
    // Resampler: selector 0, formats (type | channels << 2, rate index, [bits index]), calls.
    struct Setup {
        // Format byte and rate index for each side. The first set-up is type 1, mono, from 48000
        // to 32000 Hz.
        uint8_t in, inRate, out, outRate;
    } setups[] = {{1 | 1 << 2, 5, 1 | 1 << 2, 3}, {0 | 2 << 2, 5, 0 | 2 << 2, 4}, {1 | 2 << 2, 2, 1 | 1 << 2, 2},
                  {0 | 1 << 2, 3, 1 | 1 << 2, 2}};
    int n = 0;
    for (const Setup& s : setups) {
        Bytes b = {0, s.in, s.inRate};
        // Type 1 is followed by a bits index, where 0 means 16 bits. A byte too many or too few
        // here would shift every later field.
        if (s.in & 1) b.push_back(0);
        b.push_back(s.out);
        b.push_back(s.outRate);
        if (s.out & 1) b.push_back(0);
        for (int call = 0; call < 6; ++call) {
            b.push_back(static_cast<uint8_t>(call % 3));
            put(b, 480, 2);
            for (int i = 0; i < 480; ++i) b.push_back(static_cast<uint8_t>(i * 7));
            // Operation 0 has no capacity field. Call 4 offers 8 bytes of output, a nearly full-up
            // case; for operation 2 the target adds the value to the block size, giving 480 +
            // 2000.
            if (call % 3 != 0) put(b, call == 4 ? 8 : 2000, 2);
        }
        save("dsp_blocks", "resampler" + std::to_string(n++), b);
    }
    // Selector 1, then operation 0 with rate index 2, which sets 24000 Hz before the blocks come.
    Bytes p = {1, 0, 2};
    for (int call = 0; call < 4; ++call) {
        p.push_back(2);
        put(p, 960, 2);
        const std::vector<int16_t> pcm = speechFrame(call);
        // 960 bytes are the first 480 samples, half of the frame; the target reduces lengths
        // modulo 1200, so this one stays whole.
        p.insert(p.end(), reinterpret_cast<const uint8_t*>(pcm.data()), reinterpret_cast<const uint8_t*>(pcm.data()) + 960);
    }
    save("dsp_blocks", "pitch", p);
    Bytes m = {2};
    for (int k = 0; k < 3; ++k) {
        m.push_back(0);
        put(m, 64, 2);
        for (int i = 0; i < 64; ++i) m.push_back(static_cast<uint8_t>(k * 40 + i));
    }
    m.push_back(1);
    put(m, 64, 2);
    save("dsp_blocks", "mixer", m);
}

// Arrival statistics and jitter buffer: steady, reordered and bursty streams.
void jitter() {
    for (uint8_t which = 0; which < 2; ++which) {
        for (int variant = 0; variant < 2; ++variant) {
            Bytes b = {which, 0, 0};
            put(b, 5000, 4);
            put(b, 40, 4);
            for (int i = 0; i < 300; ++i) {
                if (which == 0) {
                    // The 4 keeps the record from being read as a forget operation, 0x40 takes the
                    // timestamp step undivided, and 0x80 multiplies the ticks by 20. So 2 ticks
                    // become 40 on every seventh packet, with bursts between.
                    b.push_back(static_cast<uint8_t>(4 | (i % 7 == 0 ? 0x80 : 0) | 0x40));  // channel 0
                    b.push_back(variant && i % 9 == 0 ? 7 : 2);
                    put(b, static_cast<uint16_t>(static_cast<int16_t>(variant && i % 6 == 3 ? -80 : 40)), 2);
                } else {
                    // Modulo 6, 0x80 gives 2, a push, and 0x81 gives 3, a pop. The top bit makes
                    // the push use its step undivided and the pop read its clock step from the
                    // input.
                    b.push_back(static_cast<uint8_t>(i % 3 == 2 ? 0x81 : 0x80));  // pushes and pops
                    put(b, static_cast<uint16_t>(variant && i % 5 == 0 ? 120 : 40), 2);
                }
            }
            save("jitter", std::string(which ? "buffer_" : "arrivals_") + std::to_string(variant), b);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    renderRoad();
    voiceConfig();
    echoSnapshot();
    dspBlocks();
    jitter();
    std::printf("make_fuzz_seeds: %d seeds in %s\n", written, root.c_str());
    return 0;
}
