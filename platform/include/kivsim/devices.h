// The virtual sound system behind DirectSound: capture and render devices,
// what a capture device hears (sources), where a render device's output goes
// (sinks), and stream faults.
//
// Usage:
//   kivsim::Devices::reset();      // one "Virtual Microphone", one "Virtual Speakers",
//                                  // both defaults, silence source, null sink
//   GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
//   kivsim::Devices::setSource(mic, kivsim::makeToneSource(440.0, 0.5));
//   auto sink = std::make_shared<kivsim::MemorySink>();
//   kivsim::Devices::setSink(kivsim::Devices::defaultDevice(kivsim::Flow::Render), sink);
//   ... run the module, advance the clock ...
//   sink->bytes(); sink->timeOfByte(i); sink->staleBytes();
//
//   kivsim::DeviceInfo d;              // a second microphone
//   d.flow = kivsim::Flow::Capture;
//   d.description = L"USB Headset";
//   GUID usb = kivsim::Devices::add(d);
//   kivsim::Devices::setState(usb, kivsim::kDeviceUnplugged);   // streams on it stop
//
// Cursor model. Capture: from Start the device delivers the source's audio
// in block-aligned chunks of chunkMs (10 ms by default); the read position
// jumps by one chunk at a time and older data is overwritten as the buffer
// wraps; the capture cursor runs captureLeadMs ahead of the read cursor (the
// driver's chunk in flight). Render: from Play the play cursor advances at
// the byte rate in steps of cursorStepMs (whole frames), the write cursor runs
// writeLeadMs ahead of it. The device takes every byte the write cursor
// passes (at Play it takes the first writeLeadMs at once) and hands it to the
// sink with the time the play cursor will pass it; a byte is stale when it was
// not written since the play cursor last passed it. A write between the play
// and write cursors comes too late: it is counted (lateBytesWritten) and the
// byte stays unwritten for the next lap.
// Device latency (latencyMs, as a shared-mode device has it): a render
// device sounds each byte latencyMs after its play cursor passed it (the
// sink still gets the play cursor's time; what an echo path hears comes
// later by the latency), and a capture device delivers at its read cursor
// what the microphone heard latencyMs earlier. An echo path's delay as the
// module sees it is therefore the acoustic delay plus both latencies.
// Notifications fire in crossing order; DSBPN_OFFSETSTOP fires when the
// buffer stops (Stop, end of a non-looping buffer, device gone).
// A device that is removed, disabled or unplugged stops its streams; their
// objects then fail every call (except Release and QueryInterface) with
// DSERR_NODRIVER, also after the device is back: open it anew.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivwin/mmreg.h"
#include "kivwin/types.h"

namespace kivsim {

enum class Flow { Render = 0, Capture = 1 };

// Endpoint states (the values Core Audio uses).
const DWORD kDeviceActive = 0x1;
const DWORD kDeviceDisabled = 0x2;
const DWORD kDeviceNotPresent = 0x4;
const DWORD kDeviceUnplugged = 0x8;

// Latency of a shared-mode device on either side.
const uint32_t kDefaultLatencyMs = 20;

struct DeviceInfo {
    Flow flow = Flow::Render;
    GUID guid = GUID_NULL;  // the DirectSound GUID; add() makes one when null
    std::wstring description = L"Virtual Device";
    std::wstring module = L"kivsim.sys";
    DWORD state = kDeviceActive;
    uint32_t chunkMs = 10;      // capture: driver chunk
    uint32_t writeLeadMs = 10;  // render: write cursor ahead of the play cursor
    uint32_t cursorStepMs = 10; // render: the play cursor moves in steps this long (0: every frame)
    uint32_t captureLeadMs = 10; // capture: capture cursor ahead of the read cursor
    uint32_t latencyMs = kDefaultLatencyMs;  // render: heard after the play cursor; capture: behind the read cursor
    bool busy = false;          // opening gives DSERR_ALLOCATED
};

struct DeviceStats {
    uint64_t notifications = 0;     // notification events set
    uint64_t bytesCaptured = 0;     // written by the device into capture buffers
    uint64_t bytesPlayed = 0;       // taken by the device from render buffers
    uint64_t staleBytesPlayed = 0;  // played again without being written since the last lap
    uint64_t lateBytesWritten = 0;  // written between the play and write cursors (too late)
    uint64_t lostBytesPlayed = 0;   // played while the buffer was lost (as silence)
    int liveBuffers = 0;            // capture or secondary buffers not yet released
    int liveObjects = 0;            // device objects not yet released
};

// What a capture device hears. fill() runs under the layer's lock on the
// thread that advances time: it must not call the layer.
class KIVWIN_API Source {
public:
    virtual ~Source();
    // Writes frames * channels interleaved samples. firstFrame counts frames
    // since the stream started (at streamStartNs of virtual time, at `rate`).
    virtual void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame,
                      int64_t streamStartNs) = 0;
};

KIVWIN_API std::shared_ptr<Source> makeSilenceSource();
// amplitude 0..1 of full scale; the same tone on every channel.
KIVWIN_API std::shared_ptr<Source> makeToneSource(double hz, double amplitude);
// Interleaved sample k of the stream (k counting from the start) is (int16_t)(k + offset).
KIVWIN_API std::shared_ptr<Source> makeCountingSource(int16_t offset = 0);
// A WAV (or any file libsndfile reads), resampled linearly and mapped to the
// stream's channels; after the end silence, or from the start again with loop.
// Null when the file cannot be read.
KIVWIN_API std::shared_ptr<Source> makeWavFileSource(const std::string& path, bool loop);

// Samples pushed by a test, in the stream's format; silence when empty.
class KIVWIN_API PushSource : public Source {
public:
    void push(const int16_t* samples, size_t count);
    size_t queued() const;
    uint64_t underrunSamples() const;
    void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame,
              int64_t streamStartNs) override;

private:
    mutable std::mutex m_;
    std::vector<int16_t> q_;
    size_t head_ = 0;
    uint64_t underrun_ = 0;
};

struct EchoPath {
    GUID renderDevice = GUID_NULL;  // whose output is heard (GUID_NULL: the default render device)
    uint32_t delayMs = 50;
    double gain = 0.5;
    std::vector<double> impulse;    // taps at the capture rate; empty means {1.0}
    std::shared_ptr<Source> nearEnd;  // mixed in; null: none
};
// The render device's output (what its play cursors passed, mono, volume
// applied) delayed, scaled and filtered, plus the near-end source.
KIVWIN_API std::shared_ptr<Source> makeEchoSource(const EchoPath& path);

// One run of bytes that a play cursor passed.
struct PlayedChunk {
    const BYTE* data;
    size_t bytes;
    const uint8_t* stale;  // per byte: 1 when played again without a new write
    WAVEFORMATEX format;
    uint64_t stream;       // buffer serial number
    int64_t streamStartNs; // when the cursor started from firstFrame's anchor
    int64_t firstFrame;    // frames passed since then before this chunk
    LONG volume;           // buffer volume at that time
    // Virtual time at which the cursor passed frame k of this chunk.
    int64_t timeOfFrame(int64_t k) const;
};

// Where a render device's output goes. played() runs under the layer's lock:
// it must not call the layer.
class KIVWIN_API Sink {
public:
    virtual ~Sink();
    virtual void played(const PlayedChunk& chunk) = 0;
};

// Keeps every byte with the time the play cursor passed it.
class KIVWIN_API MemorySink : public Sink {
public:
    void played(const PlayedChunk& chunk) override;
    std::vector<BYTE> bytes() const;
    size_t size() const;
    int64_t timeOfByte(size_t index) const;  // -1 past the end
    std::vector<uint8_t> staleFlags() const;
    uint64_t staleBytes() const;
    void clear();

private:
    struct Run {
        size_t firstByte;
        PlayedChunk chunk;  // data/stale pointers unused
    };
    mutable std::mutex m_;
    std::vector<BYTE> data_;
    std::vector<uint8_t> stale_;
    std::vector<Run> runs_;
    uint64_t staleCount_ = 0;
};

// Writes 16-bit PCM WAV in the format of the first chunk.
class KIVWIN_API WavFileSink : public Sink {
public:
    explicit WavFileSink(const std::string& path);
    ~WavFileSink() override;
    bool ok() const;
    void played(const PlayedChunk& chunk) override;
    void close();

private:
    std::string path_;
    void* file_ = nullptr;
    bool failed_ = false;
    std::mutex m_;
};

class KIVWIN_API NullSink : public Sink {
public:
    void played(const PlayedChunk& chunk) override;
    uint64_t bytes() const;

private:
    mutable std::mutex m_;
    uint64_t bytes_ = 0;
};

class KIVWIN_API Devices {
public:
    // Removes every device and stream fault; adds "Virtual Microphone" and
    // "Virtual Speakers" as the defaults (silence source, null sink).
    static void reset();
    // Removes every device: no device at all.
    static void clear();
    static GUID add(const DeviceInfo& info);
    // The device disappears; its running streams stop.
    static bool remove(const GUID& device);
    // kDeviceActive re-plugs; any other state stops the device's streams.
    static bool setState(const GUID& device, DWORD state);
    static bool setBusy(const GUID& device, bool busy);
    // GUID_NULL: no default of that kind.
    static bool setDefault(Flow flow, const GUID& device);
    static GUID defaultDevice(Flow flow);
    static std::vector<DeviceInfo> list(Flow flow);
    static bool setSource(const GUID& captureDevice, std::shared_ptr<Source> source);
    static bool setSink(const GUID& renderDevice, std::shared_ptr<Sink> sink);
    static DeviceStats stats(const GUID& device);
    // The device's latency (see the cursor model); 0 for an unknown device.
    // A change applies to what the device plays or captures from then on.
    static bool setLatency(const GUID& device, uint32_t ms);
    static uint32_t latencyMs(const GUID& device);

    // Every secondary buffer of the device is lost (status bit set, Lock and
    // Play fail with DSERR_BUFFERLOST, silence is heard, no position
    // notification fires); Restore fails with DSERR_BUFFERLOST
    // restoreFailures times before it succeeds.
    static bool loseBuffers(const GUID& renderDevice, int restoreFailures = 0);
    // The next `count` notification events of the device's buffers are set
    // lateMs after their position was crossed.
    static bool delayWakes(const GUID& device, uint32_t lateMs, uint32_t count = 1);
};

}  // namespace kivsim
