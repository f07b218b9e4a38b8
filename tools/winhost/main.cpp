// kivwinhost: a Windows host program that loads kivvoice.dll through the host's
// object broker by name (LoadLibraryW) and checks it over the system's real
// sound devices:
//   a. devices: the lists, the current capture device kept in the
//      configuration, volume and mute of microphone and speaker;
//   b. a call: packets captured from the default capture device go into the
//      renderer, which plays to the default render device; what was played
//      (recorded outside) must line up with the speech that was fed in;
//   c. the dampener over the system's audio sessions;
//   d. the system default playback device and the microphone boost.
// Each answer of the module is held against what the system itself offers:
// the device lists against the system's, the endpoints and sessions the
// dampener watches against the system's, a refused default device or boost
// against whether the system has the means at all.
//
// The call is run together with a script outside (scripts/windows-test.sh)
// through files in a hand-over folder: the program writes "ready" once capture
// and playback run, the script plays the speech into the capture device and
// writes "played", the program stops and writes "stopped", the script stops
// its recording of the render device and writes "recorded".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IAudioDampener.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IKivAudioRender.h"
#include "kivvoice/IVoiceDeviceManager.h"

#include <objbase.h>
#include <windows.h>

#include <mmsystem.h>

#include <audiopolicy.h>
#include <devicetopology.h>
#include <dsound.h>
#include <mmdeviceapi.h>

#include "Analysis.h"
#include "WavFile.h"

namespace {

struct Options {
    std::string speech;    // the speech the script plays into the capture device
    std::string handover;  // hand-over folder shared with the script
    std::string recording = "speaker.wav";  // in the hand-over folder
    int timeoutS = 90;
};

std::string utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string guidText(const GUID& g) {
    wchar_t buf[64] = {};
    StringFromGUID2(g, buf, 64);
    return utf8(buf);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string hresultText(HRESULT hr) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08lx", static_cast<unsigned long>(hr));
    if (hr == S_OK) return "S_OK";
    if (hr == E_NOTIMPL) return std::string("E_NOTIMPL (") + b + ")";
    return b;
}

// Every log line of the module, tagged with the check that was running.
class LogBook {
public:
    void begin(const std::string& phase) {
        std::lock_guard<std::mutex> g(m_);
        phase_ = phase;
    }
    void add(const Logger::Line& line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(Entry{phase_, line});
    }
    // Lines of the phase at failure level, or naming a refused or failed call.
    std::vector<std::string> troubles(const std::string& phase) const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (const Entry& e : lines_) {
            if (e.phase != phase) continue;
            const std::string t = lower(e.line.text);
            if (e.line.level >= 3 || t.find("refused") != std::string::npos || t.find("fail") != std::string::npos)
                out.push_back("[" + e.line.tag + "] " + e.line.text);
        }
        return out;
    }
    std::vector<std::string> containing(const std::string& phase, const std::string& fragment) const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (const Entry& e : lines_) {
            if (e.phase == phase && lower(e.line.text).find(lower(fragment)) != std::string::npos)
                out.push_back("[" + e.line.tag + "] " + e.line.text);
        }
        return out;
    }

private:
    struct Entry {
        std::string phase;
        Logger::Line line;
    };
    mutable std::mutex m_;
    std::string phase_ = "load";
    std::vector<Entry> lines_;
};

LogBook g_log;

struct CheckResult {
    explicit CheckResult(const char* t) : title(t) {}
    std::string title;
    bool ok = false;
    std::vector<std::string> lines;  // the summary's lines for this check
};

// One of the module's objects through the broker; a summary line when it cannot be had.
template <class T>
std::shared_ptr<T> obtain(const std::shared_ptr<Framework::ObjBase>& broker, const wchar_t* name, const char* what,
                          CheckResult& c) {
    std::shared_ptr<T> object = broker->getObject<T>(name);
    if (!object) c.lines.push_back(std::string("the ") + what + " could not be obtained");
    return object;
}

void printCheck(const CheckResult& c) {
    std::printf("  %s: %s\n", c.title.c_str(), c.ok ? "ok" : "FAILED");
    for (const std::string& l : c.lines) std::printf("    %s\n", l.c_str());
    std::fflush(stdout);
}

void addLogLines(CheckResult& c, const std::vector<std::string>& lines, const char* heading, size_t most = 6) {
    if (lines.empty()) return;
    c.lines.push_back(std::string(heading) + " (" + std::to_string(lines.size()) + "):");
    for (size_t i = 0; i < lines.size() && i < most; ++i) c.lines.push_back("  " + lines[i]);
    if (lines.size() > most) c.lines.push_back("  ...");
}

double nowMs() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

// ---- what the system itself offers (the module's answers are held against it) -------------------

// The DirectSound devices of one kind as the system lists them: how many
// entries, and the GUIDs of those that have one (the primary device has none).
struct ListedDevices {
    size_t entries = 0;
    std::set<std::string> guids;
};

BOOL CALLBACK addListedDevice(LPGUID guid, LPCWSTR, LPCWSTR, LPVOID context) {
    auto* listed = static_cast<ListedDevices*>(context);
    ++listed->entries;
    if (guid) listed->guids.insert(lower(guidText(*guid)));
    return TRUE;
}

ListedDevices systemDirectSoundDevices(bool capture) {
    ListedDevices out;
    LPDSENUMCALLBACKW add = addListedDevice;
    if (capture)
        DirectSoundCaptureEnumerateW(add, &out);
    else
        DirectSoundEnumerateW(add, &out);
    return out;
}

struct SystemEndpoint {
    std::string id;             // lower case
    HRESULT sessionList;        // the system's answer to listing its sessions
    int sessions = 0;
};

// The active render endpoints and what listing their sessions gives.
std::vector<SystemEndpoint> systemRenderEndpoints() {
    std::vector<SystemEndpoint> out;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))))
        return out;
    IMMDeviceCollection* all = nullptr;
    UINT count = 0;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all)) &&
        SUCCEEDED(all->GetCount(&count))) {
        for (UINT i = 0; i < count; ++i) {
            IMMDevice* device = nullptr;
            LPWSTR id = nullptr;
            if (FAILED(all->Item(i, &device))) continue;
            SystemEndpoint e;
            if (SUCCEEDED(device->GetId(&id))) {
                e.id = lower(utf8(id));
                CoTaskMemFree(id);
            }
            IAudioSessionManager2* manager = nullptr;
            IAudioSessionEnumerator* sessions = nullptr;
            e.sessionList = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                             reinterpret_cast<void**>(&manager));
            if (SUCCEEDED(e.sessionList)) e.sessionList = manager->GetSessionEnumerator(&sessions);
            if (SUCCEEDED(e.sessionList) && FAILED(sessions->GetCount(&e.sessions))) e.sessions = 0;
            if (sessions) sessions->Release();
            if (manager) manager->Release();
            device->Release();
            out.push_back(e);
        }
    }
    if (all) all->Release();
    enumerator->Release();
    return out;
}

// Whether the system offers the policy configuration that sets the default
// playback device (either of its two known classes).
bool systemHasPolicyConfig() {
    static const CLSID kPolicyConfig = {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
    static const CLSID kPolicyConfigVista = {0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}};
    for (const CLSID& clsid : {kPolicyConfig, kPolicyConfigVista}) {
        IUnknown* p = nullptr;
        if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)))) {
            p->Release();
            return true;
        }
    }
    return false;
}

// Whether the default capture endpoint has a device topology (where a
// microphone boost would be found).
bool systemHasCaptureTopology() {
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))))
        return false;
    bool has = false;
    IMMDevice* device = nullptr;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device))) {
        IDeviceTopology* topology = nullptr;
        has = SUCCEEDED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(&topology)));
        if (topology) topology->Release();
        device->Release();
    }
    enumerator->Release();
    return has;
}

// ---- a. devices ---------------------------------------------------------------------------------

// Sets a value, reads it back and puts the first one back; "37 -> 37" or why not.
std::string setAndReadBack(const char* what, const std::function<bool(int*)>& get, const std::function<bool(int)>& set,
                           int wanted, bool* ok) {
    int before = 0, after = -1;
    if (!get(&before)) {
        *ok = false;
        return std::string(what) + ": cannot be read";
    }
    if (!set(wanted)) {
        *ok = false;
        return std::string(what) + ": setting " + std::to_string(wanted) + " refused";
    }
    get(&after);
    set(before);
    const bool same = std::abs(after - wanted) <= 1;
    if (!same) *ok = false;
    return std::string(what) + ": was " + std::to_string(before) + ", set " + std::to_string(wanted) + ", read back " +
           std::to_string(after) + (same ? "" : " (differs)");
}

std::string toggleAndReadBack(const char* what, const std::function<bool()>& get, const std::function<bool(bool)>& set,
                              bool* ok) {
    const bool before = get();
    if (!set(!before)) {
        *ok = false;
        return std::string(what) + ": setting " + (before ? "off" : "on") + " refused";
    }
    const bool after = get();
    set(before);
    const bool back = get();
    const bool good = after == !before && back == before;
    if (!good) *ok = false;
    return std::string(what) + ": was " + (before ? "on" : "off") + ", set " + (before ? "off" : "on") + ", read back " +
           (after ? "on" : "off") + ", put back " + (back ? "on" : "off");
}

CheckResult checkDevices(const std::shared_ptr<Framework::ObjBase>& broker) {
    CheckResult c("a. devices");
    g_log.begin("devices");
    auto dm = obtain<KivVoice::IVoiceDeviceManager>(broker, KivVoice::BrokerName::VoiceDeviceManager,
                                                    "device manager", c);
    if (!dm) return c;
    c.ok = true;
    // The manager lists the devices on its worker thread, after it was made:
    // give it a moment, as a host that asks at once would have to.
    const double asked = nowMs();
    int captures = 0, renders = 0;
    for (;;) {
        captures = dm->getCaptureDeviceCount();
        renders = dm->getRenderDeviceCount();
        if ((captures > 0 && renders > 0) || nowMs() - asked > 5000.0) break;
        Sleep(10);
    }
    c.lines.push_back("capture devices: " + std::to_string(captures) + ", render devices: " + std::to_string(renders) +
                      fmt(" (listed %.0f ms after the manager was obtained)", nowMs() - asked));
    GUID chosen = GUID_NULL;
    std::set<std::string> listedCaptures, listedRenders;
    for (int i = 0; i < captures; ++i) {
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        if (!dm->getCaptureDevice(i, d) || !d) continue;
        c.lines.push_back("  capture " + std::to_string(d->id) + ": " + utf8(d->name) + " " + guidText(d->guid));
        listedCaptures.insert(lower(guidText(d->guid)));
        // The speech feeds the monitor of the speech sink; prefer it.
        if (chosen == GUID_NULL || d->name.find(L"KivSpeech") != std::wstring::npos) chosen = d->guid;
    }
    for (int i = 0; i < renders; ++i) {
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        if (!dm->getRenderDevice(i, d) || !d) continue;
        c.lines.push_back("  render " + std::to_string(d->id) + ": " + utf8(d->name) + " " + guidText(d->guid));
        listedRenders.insert(lower(guidText(d->guid)));
    }
    if (captures == 0 || renders == 0) c.ok = false;
    // The lists are the system's own, entry for entry (the primary entry is
    // named by the default device's GUID, which the system lists too).
    const ListedDevices systemCaptures = systemDirectSoundDevices(true);
    const ListedDevices systemRenders = systemDirectSoundDevices(false);
    const bool same = listedCaptures == systemCaptures.guids && listedRenders == systemRenders.guids &&
                      static_cast<size_t>(captures) == systemCaptures.entries &&
                      static_cast<size_t>(renders) == systemRenders.entries;
    c.lines.push_back("the system lists " + std::to_string(systemCaptures.entries) + " capture and " +
                      std::to_string(systemRenders.entries) + " render devices: " +
                      (same ? "the same" : "NOT the same as the module"));
    if (!same) c.ok = false;

    if (chosen != GUID_NULL) {
        const bool set = dm->setCurrentCaptureDevice(chosen);
        const GUID now = dm->getCurrentCaptureDevice();
        std::string stored;
        auto config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
        const bool haveItem = config && config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, stored);
        const bool kept = haveItem && lower(stored).find(lower(guidText(chosen)).substr(1, 36)) != std::string::npos;
        c.lines.push_back(std::string("current capture device ") + guidText(chosen) + (set ? " set" : " refused") +
                          ", read back " + guidText(now) + ", configuration holds " + (haveItem ? stored : "nothing"));
        if (!set || now != chosen || !kept) c.ok = false;
    }
    c.lines.push_back("current render device " + guidText(dm->getCurrentRenderDevice()));

    c.lines.push_back(setAndReadBack(
        "microphone volume", [&](int* v) { return dm->getMicVolume(v); }, [&](int v) { return dm->setMicVolume(v); },
        37, &c.ok));
    c.lines.push_back(toggleAndReadBack(
        "microphone mute", [&]() { return dm->getMicMute(); }, [&](bool m) { return dm->setMicMute(m); }, &c.ok));
    c.lines.push_back(setAndReadBack(
        "speaker volume", [&](int* v) { return dm->getSpeakerVolume(v); },
        [&](int v) { return dm->setSpeakerVolume(v); }, 63, &c.ok));
    c.lines.push_back(toggleAndReadBack(
        "speaker mute", [&]() { return dm->getSpeakerMute(); }, [&](bool m) { return dm->setSpeakerMute(m); }, &c.ok));
    addLogLines(c, g_log.troubles("devices"), "failures in the log");
    return c;
}

// ---- b. the call --------------------------------------------------------------------------------

class PacketQueue : public KivVoice::IVoicePacketHandler {
public:
    struct Packet {
        int timestamp;
        std::vector<char> data;
        double arrivedMs;
    };
    void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet,
                       KivVoice::captureDataInfo_t*) override {
        if (!packet) return;
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(Packet{timestampMs, *packet, nowMs()});
        if (GetCurrentThreadId() != mainThread_) otherThread_ = true;
    }
    std::vector<Packet> take() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Packet> out;
        out.swap(q_);
        return out;
    }
    bool onOtherThread() const { return otherThread_; }

private:
    std::mutex m_;
    std::vector<Packet> q_;
    DWORD mainThread_ = GetCurrentThreadId();
    std::atomic<bool> otherThread_{false};
};

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool touch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The recording lined up with the speech one second at a time: the jitter
// buffer may move the delay by a frame during a call, which shifts the rest of
// the recording against a single lag. Each 1 s piece with speech in it is
// aligned within 100 ms of the lag found for the whole.
struct PieceAlignment {
    double correlation = 0, wholeCorrelation = 0;  // speech-energy weighted over the pieces
    double worst = 1.0;
    int pieces = 0;
    std::string below;  // pieces under 0.8
    std::string moves;  // where the delay moved
};

PieceAlignment alignPieces(const std::vector<int16_t>& speech, const std::vector<int16_t>& heard, int64_t lag,
                           int rate) {
    PieceAlignment p;
    const int64_t slack = rate / 10;
    double weighted = 0, energyTotal = 0;
    int64_t previous = lag;
    for (int64_t from = 0; from + rate <= static_cast<int64_t>(speech.size()); from += rate) {
        double energy = 0;
        for (int64_t i = from; i < from + rate; ++i) energy += static_cast<double>(speech[i]) * speech[i];
        if (std::sqrt(energy / rate) < 300.0) continue;  // a pause
        const int64_t start = from + lag - slack;
        if (start < 0 || start + rate + 2 * slack > static_cast<int64_t>(heard.size())) continue;
        std::vector<int16_t> piece(speech.begin() + from, speech.begin() + from + rate);
        std::vector<int16_t> window(heard.begin() + start, heard.begin() + start + rate + 2 * slack);
        const kivcall::Alignment a = kivcall::align(piece, window, 2 * slack);
        const int64_t pieceLag = lag - slack + a.lagSamples;
        ++p.pieces;
        weighted += a.correlation * energy;
        energyTotal += energy;
        p.worst = std::min(p.worst, a.correlation);
        const std::string at = fmt("%.0f s", static_cast<double>(from / rate));
        if (a.correlation < 0.8) p.below += (p.below.empty() ? "" : ", ") + at + fmt(": %.2f", a.correlation);
        if (std::llabs(pieceLag - previous) > rate / 200)  // more than 5 ms
            p.moves += (p.moves.empty() ? "" : ", ") + fmt("%+.0f ms at ", (pieceLag - previous) * 1000.0 / rate) + at;
        previous = pieceLag;
    }
    if (energyTotal > 0) p.correlation = weighted / energyTotal;
    return p;
}

// One call; `attempt` names its hand-over subfolder (the script plays and
// records once per attempt).
CheckResult checkCall(const std::shared_ptr<Framework::ObjBase>& broker, const Options& o, int attempt) {
    CheckResult c(attempt == 1 ? "b. call" : "b. call, second attempt");
    const std::string phase = "call" + std::to_string(attempt);
    g_log.begin(phase);
    int speechRate = 0;
    std::string error;
    std::vector<int16_t> speech = winhost::readWavMono(o.speech, &speechRate, &error);
    if (speech.empty()) {
        c.lines.push_back("the speech recording: " + error);
        return c;
    }
    auto capture = obtain<KivVoice::IKivAudioCapture>(broker, KivVoice::BrokerName::KivAudioCapture,
                                                      "capture object", c);
    auto renderer = obtain<KivVoice::IKivAudioRender>(broker, KivVoice::BrokerName::KivAudioRenderer, "renderer", c);
    if (!capture || !renderer) return c;
    KivVoice::AudioCodecInfo format;  // Opus, 24000 Hz mono, 40 ms packets
    PacketQueue queue;
    capture->setDevice(GUID_NULL);
    renderer->setDevice(GUID_NULL);
    capture->setCodecInfo(format);
    capture->setDataHandler(&queue);
    renderer->setFormat(format);
    renderer->start();
    if (!capture->start(1000)) {
        c.lines.push_back("the default capture device did not open");
        renderer->stop();
        return c;
    }
    const std::string dir = o.handover + "\\" + std::to_string(attempt) + "\\";
    CreateDirectoryA(dir.c_str(), nullptr);

    std::vector<PacketQueue::Packet> packets;
    const double start = nowMs();
    bool played = false, ready = false;
    double firstPacketMs = -1;
    while (nowMs() - start < o.timeoutS * 1000.0) {
        for (PacketQueue::Packet& p : queue.take()) {
            renderer->putPacket(1, p.timestamp, p.data.data(), static_cast<int32_t>(p.data.size()));
            if (firstPacketMs < 0) firstPacketMs = p.arrivedMs - start;
            packets.push_back(std::move(p));
        }
        // The speech may start once the capture device really delivers (a
        // device may take a while after it was started).
        if (!ready && packets.size() >= 5) {
            touch(dir + "ready");
            ready = true;
        }
        if (ready && fileExists(dir + "played")) {
            played = true;
            break;
        }
        Sleep(5);
    }
    const double callS = (nowMs() - start) / 1000.0;
    capture->stop();
    renderer->stop();
    KivVoice::VoiceRenderStatistics stats{};
    renderer->getStatistics(&stats);
    touch(dir + "stopped");
    bool recorded = false;
    const double waitStart = nowMs();
    while (nowMs() - waitStart < 30000.0) {
        if (fileExists(dir + "recorded")) {
            recorded = true;
            break;
        }
        Sleep(20);
    }

    // Packets: how many and how evenly they came.
    double meanInterval = 0, maxGap = 0;
    if (packets.size() >= 2) {
        meanInterval = (packets.back().arrivedMs - packets.front().arrivedMs) / static_cast<double>(packets.size() - 1);
        for (size_t i = 1; i < packets.size(); ++i)
            maxGap = std::max(maxGap, packets[i].arrivedMs - packets[i - 1].arrivedMs);
    }
    bool stampsEven = true;
    for (size_t i = 1; i < packets.size(); ++i)
        if (packets[i].timestamp - packets[i - 1].timestamp != format.packetTime) stampsEven = false;
    c.lines.push_back(fmt("%.1f s of call (opus, 24000 Hz mono, 40 ms packets), ", callS) +
                      fmt("first packet %.0f ms after the start", firstPacketMs) +
                      (played ? "" : "; the speech was never reported played"));
    c.lines.push_back("packets: " + std::to_string(packets.size()) + ", every " + fmt("%.1f", meanInterval) +
                      " ms on average, longest gap " + fmt("%.0f", maxGap) + " ms, timestamps " +
                      (stampsEven ? "40 ms apart" : "uneven") +
                      (queue.onOtherThread() ? ", handed over on the capture thread" : ", on the host's thread"));
    c.lines.push_back("frames played from the jitter buffer: " + std::to_string(stats.framesDelivered) +
                      ", received " + std::to_string(stats.framesReceived) + ", skipped " +
                      std::to_string(stats.framesSkipped) + ", late " + std::to_string(stats.framesTooLate));

    double correlation = 0, wholeCorrelation = 0;
    if (!recorded) {
        c.lines.push_back("the recording of the render device was never reported finished");
    } else {
        int recRate = 0;
        std::vector<int16_t> heard = winhost::readWavMono(dir + o.recording, &recRate, &error);
        if (heard.empty()) {
            c.lines.push_back("the recording of the render device: " + error);
        } else {
            heard = kivcall::resampleLinear(heard, recRate, speechRate);
            const kivcall::Alignment a = kivcall::align(speech, heard, 3 * speechRate);
            wholeCorrelation = a.correlation;
            const PieceAlignment p = alignPieces(speech, heard, a.lagSamples, speechRate);
            correlation = p.correlation;
            c.lines.push_back(fmt("recording %.1f s; ", heard.size() / static_cast<double>(speechRate)) +
                              fmt("it lines up with the speech %.0f ms later, ", a.lagSamples * 1000.0 / speechRate) +
                              fmt("correlation %.3f at that one lag", wholeCorrelation));
            c.lines.push_back(fmt("aligned second by second: correlation %.3f", correlation) + " over " +
                              std::to_string(p.pieces) + " pieces with speech, lowest " + fmt("%.3f", p.worst) +
                              (p.below.empty() ? "" : " (under 0.8: " + p.below + ")") + "; the delay " +
                              (p.moves.empty() ? "stayed" : "moved " + p.moves));
        }
    }
    const std::vector<std::string> troubles = g_log.troubles(phase);
    addLogLines(c, troubles, "refused or failed calls in the log");
    c.ok = played && recorded && correlation >= 0.8 && packets.size() >= 10 && std::abs(meanInterval - 40.0) <= 4.0 &&
           stampsEven && troubles.empty();
    return c;
}

// ---- c. the dampener ----------------------------------------------------------------------------

CheckResult checkDampener(const std::shared_ptr<Framework::ObjBase>& broker) {
    CheckResult c("c. dampener");
    g_log.begin("dampener");
    auto dampener = obtain<KivVoice::IAudioDampener>(broker, KivVoice::BrokerName::AudioDampener, "dampener", c);
    if (!dampener) return c;
    const HRESULT hr = dampener->start();
    dampener->limitVolume(0.3f, std::set<DWORD>(), std::set<DWORD>());
    dampener->restoreVolume();
    dampener->setMute(true, std::set<DWORD>(), std::set<DWORD>());
    const bool muting = dampener->isMuting();
    dampener->restoreMute();
    const bool stillMuting = dampener->isMuting();
    const HRESULT stopped = dampener->stop();
    c.lines.push_back("start " + hresultText(hr) + "; limited to 30% and restored; muted (muting " +
                      (muting ? "yes" : "no") + ") and restored (muting " + (stillMuting ? "yes" : "no") + "); stop " +
                      hresultText(stopped));
    // Every active render endpoint of the system is taken under watch, once;
    // where the system lists an endpoint's sessions, they are taken too, and
    // where it cannot, the module logged the system's answer for it.
    c.ok = SUCCEEDED(hr) && muting && !stillMuting && stopped == S_OK;
    const std::vector<SystemEndpoint> endpoints = systemRenderEndpoints();
    const std::vector<std::string> added = g_log.containing("dampener", "add_device|id=");
    int systemSessions = 0;
    for (const SystemEndpoint& e : endpoints) {
        size_t watched = 0;
        for (const std::string& l : added)
            if (lower(l).find("add_device|id=" + e.id) != std::string::npos) ++watched;
        std::string line = "endpoint " + e.id + ": taken under watch " + std::to_string(watched) + " time(s)";
        if (watched != 1) c.ok = false;
        if (SUCCEEDED(e.sessionList)) {
            systemSessions += e.sessions;
            line += ", the system lists " + std::to_string(e.sessions) + " session(s)";
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(e.sessionList));
            bool logged = false;
            for (const std::string& l : g_log.containing("dampener", "get_session_enumerator_failed"))
                if (lower(l).find(e.id) != std::string::npos && lower(l).find(code) != std::string::npos) logged = true;
            line += ", the system cannot list its sessions (" + hresultText(e.sessionList) + ")" +
                    (logged ? ", logged" : ", NOT logged");
            if (!logged) c.ok = false;
        }
        c.lines.push_back(line);
    }
    if (endpoints.empty()) {
        c.lines.push_back("the system lists no active render endpoint");
        c.ok = false;
    }
    const size_t sessions = g_log.containing("dampener", "session_added").size();
    c.lines.push_back("sessions taken under watch: " + std::to_string(sessions) + " of " +
                      std::to_string(systemSessions) + " the system lists");
    if (sessions < static_cast<size_t>(systemSessions)) c.ok = false;
    // Failures left: other than the system's own answers about sessions.
    std::vector<std::string> others;
    for (const std::string& l : g_log.troubles("dampener")) {
        bool systemAnswer = false;
        for (const SystemEndpoint& e : endpoints) {
            char code[16];
            std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(e.sessionList));
            if (FAILED(e.sessionList) && lower(l).find("session") != std::string::npos &&
                lower(l).find(code) != std::string::npos)
                systemAnswer = true;
        }
        if (!systemAnswer) others.push_back(l);
    }
    addLogLines(c, others, "other failures in the log");
    if (!others.empty()) c.ok = false;
    return c;
}

// ---- d. default playback device and microphone boost ---------------------------------------------

CheckResult checkDefaultsAndBoost(const std::shared_ptr<Framework::ObjBase>& broker) {
    CheckResult c("d. default playback device and microphone boost");
    auto dm = obtain<KivVoice::IVoiceDeviceManager>(broker, KivVoice::BrokerName::VoiceDeviceManager,
                                                    "device manager", c);
    if (!dm) return c;
    c.ok = true;
    g_log.begin("default");
    GUID speaker = GUID_NULL;
    dm->findRenderDeviceByName(L"KivSpeaker", speaker);
    if (speaker == GUID_NULL) {
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        if (dm->getRenderDeviceCount() > 0 && dm->getRenderDevice(0, d) && d) speaker = d->guid;
    }
    const bool madeDefault = speaker != GUID_NULL && dm->setDefaultRenderDevice(speaker);
    const std::vector<std::string> defaultLines = g_log.troubles("default");
    const bool policy = systemHasPolicyConfig();
    c.lines.push_back(std::string("the system ") + (policy ? "offers" : "offers no") + " policy configuration");
    if (madeDefault) {
        c.lines.push_back("system default playback device set to " + guidText(speaker));
        if (!policy) c.ok = false;
    } else {
        // Refused only where the system cannot do it, reported and logged.
        c.lines.push_back("setting the system default playback device " + guidText(speaker) + ": refused" +
                          (defaultLines.empty() ? " without a log line" : ", logged"));
        if (defaultLines.empty() || policy || speaker == GUID_NULL) c.ok = false;
    }
    addLogLines(c, defaultLines, "log");

    g_log.begin("boost");
    int minDb = 0, maxDb = 0, stepDb = 0, level = 0;
    const bool topology = systemHasCaptureTopology();
    c.lines.push_back(std::string("the default capture endpoint ") + (topology ? "has" : "has no") +
                      " device topology");
    if (dm->getMicBoostRange(&minDb, &maxDb, &stepDb)) {
        if (!topology) c.ok = false;
        c.lines.push_back("microphone boost range " + std::to_string(minDb) + " to " + std::to_string(maxDb) +
                          " dB, step " + std::to_string(stepDb));
        if (dm->getMicBoostLevel(&level)) {
            const bool set = dm->setMicBoostLevel(maxDb);
            int after = level;
            dm->getMicBoostLevel(&after);
            dm->setMicBoostLevel(level);
            c.lines.push_back("boost was " + std::to_string(level) + " dB, set " + std::to_string(maxDb) +
                              (set ? "" : " refused") + ", read back " + std::to_string(after));
            if (set && after != maxDb) c.ok = false;
        }
    } else {
        // Without a topology there is no boost to find: a logged refusal.
        const std::vector<std::string> lines = g_log.troubles("boost");
        c.lines.push_back(std::string("microphone boost: refused") + (lines.empty() ? " without a log line" : ", logged"));
        if (lines.empty() || topology) c.ok = false;
    }
    addLogLines(c, g_log.troubles("boost"), "log");
    return c;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string t;
        if (a == "--speech" && value(o.speech)) continue;
        if (a == "--handover" && value(o.handover)) continue;
        if (a == "--recording" && value(o.recording)) continue;
        if (a == "--timeout" && value(t)) {
            o.timeoutS = std::atoi(t.c_str());
            continue;
        }
        return false;
    }
    return !o.speech.empty() && !o.handover.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: kivwinhost --speech FILE.wav --handover FOLDER [--recording NAME.wav] [--timeout S]\n"
                     "  run by scripts/windows-test.sh, which plays the speech and records the speaker\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Logger::SetSink([](const Logger::Line& line) { g_log.add(line); });

    const auto wallStart = std::chrono::steady_clock::now();
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    // The first object asked for loads kivvoice.dll by name.
    auto probe = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    HMODULE module = GetModuleHandleW(L"kivvoice.dll");
    wchar_t path[MAX_PATH] = {};
    if (module) GetModuleFileNameW(module, path, MAX_PATH);
    if (!probe || !module) {
        std::printf("kivwinhost: kivvoice.dll could not be loaded through the broker\n");
        return 1;
    }
    std::printf("kivwinhost: kivvoice.dll loaded through the broker from %s\n", utf8(path).c_str());
    probe.reset();

    std::vector<CheckResult> results;
    results.push_back(checkDevices(broker));
    printCheck(results.back());
    // A real-time call on a busy machine may glitch: a failed call is made once
    // more, and both are shown.
    results.push_back(checkCall(broker, options, 1));
    printCheck(results.back());
    if (!results.back().ok) {
        results.back() = checkCall(broker, options, 2);
        printCheck(results.back());
    }
    results.push_back(checkDampener(broker));
    printCheck(results.back());
    results.push_back(checkDefaultsAndBoost(broker));
    printCheck(results.back());

    int failed = 0;
    for (const CheckResult& r : results) failed += r.ok ? 0 : 1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("kivwinhost: %zu checks, %d failed, %.1f s\n", results.size(), failed, wall);
    std::fflush(stdout);
    Logger::SetSink(nullptr);
    // The host is going away: the module's registrations stay in place.
    Framework::SetAboutToTerminate(true);
    return failed == 0 ? 0 : 1;
}
