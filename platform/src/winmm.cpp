// winmm over the virtual devices: wave numbers, product names, the preferred
// wave-out device and each device's mixer with its lines and controls.
#include <algorithm>
#include <climits>
#include <cwchar>
#include <map>

#include "faults_internal.h"
#include "kivsim/mixers.h"
#include "kivwin/mmsystem.h"
#include "vdevices.h"
#include "winmm_internal.h"

namespace kivsim {
namespace detail {

struct WinmmDevice {
    WaveDevice wave;
    MixerLayout layout;
};

namespace {

const uintptr_t kHandleBase = 0x4D580000u;  // handles lie far above any mixer id

struct MixerHandle {
    std::shared_ptr<Device> device;
};

struct WinmmState {
    std::map<uintptr_t, MixerHandle> handles;
    uintptr_t nextHandle = kHandleBase;
    uint64_t opened = 0;
    std::vector<DWORD> preferredSets;
};

WinmmState& state() {
    static WinmmState* s = new WinmmState();
    return *s;
}

MMRESULT faultResult(HRESULT hr) { return hr > 0 ? static_cast<MMRESULT>(hr) : MMSYSERR_ERROR; }

// The device's winmm record, made from the defaults on first use.
WinmmDevice& winmmLocked(Device& d) {
    if (!d.winmm) {
        d.winmm = std::make_shared<WinmmDevice>();
        d.winmm->wave.productName = d.info.description.substr(0, MAXPNAMELEN - 1);
        d.winmm->layout = Mixers::defaultLayout(d.info.flow);
    }
    return *d.winmm;
}

bool hasWaveLocked(Device& d) { return d.usable() && winmmLocked(d).wave.present; }
bool hasMixerLocked(Device& d) { return hasWaveLocked(d) && winmmLocked(d).wave.hasMixer; }

// Wave devices of a flow in number order.
std::vector<std::shared_ptr<Device>> waveDevicesLocked(Flow flow) {
    std::vector<std::shared_ptr<Device>> out;
    Registry& r = registryLocked();
    for (const GUID& g : r.order) {
        std::shared_ptr<Device> d = r.devices[g];
        if (d->info.flow == flow && hasWaveLocked(*d)) out.push_back(d);
    }
    return out;
}

std::vector<std::shared_ptr<Device>> mixerDevicesLocked() {
    std::vector<std::shared_ptr<Device>> out;
    Registry& r = registryLocked();
    for (const GUID& g : r.order) {
        std::shared_ptr<Device> d = r.devices[g];
        if (hasMixerLocked(*d)) out.push_back(d);
    }
    return out;
}

std::shared_ptr<Device> waveDeviceLocked(Flow flow, UINT_PTR number) {
    std::vector<std::shared_ptr<Device>> list = waveDevicesLocked(flow);
    return number < list.size() ? list[number] : nullptr;
}

int indexOf(const std::vector<std::shared_ptr<Device>>& list, const Device* d) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == d) return static_cast<int>(i);
    return -1;
}

void copyName(WCHAR* out, size_t capacity, const std::wstring& text) {
    size_t n = std::min(text.size(), capacity - 1);
    std::wmemcpy(out, text.data(), n);
    out[n] = L'\0';
}

// A line of a layout: destination index and source index (-1: the destination).
struct LineRef {
    MixerLine* line = nullptr;
    DWORD destination = 0;
    int source = -1;
    DWORD id() const {
        return source < 0 ? (0xFFFF0000u | destination) : ((static_cast<DWORD>(source) << 16) | destination);
    }
};

LineRef lineAt(MixerLayout& m, DWORD destination, int source) {
    LineRef r;
    if (destination >= m.destinations.size()) return r;
    MixerLine& dst = m.destinations[destination];
    if (source >= 0 && static_cast<size_t>(source) >= dst.sources.size()) return r;
    r.line = source < 0 ? &dst : &dst.sources[static_cast<size_t>(source)];
    r.destination = destination;
    r.source = source;
    return r;
}

// Every line in id order: each destination, then its sources.
std::vector<LineRef> allLines(MixerLayout& m) {
    std::vector<LineRef> out;
    for (DWORD d = 0; d < m.destinations.size(); ++d) {
        out.push_back(lineAt(m, d, -1));
        for (size_t s = 0; s < m.destinations[d].sources.size(); ++s) out.push_back(lineAt(m, d, static_cast<int>(s)));
    }
    return out;
}

LineRef lineById(MixerLayout& m, DWORD id) {
    for (const LineRef& r : allLines(m))
        if (r.id() == id) return r;
    return LineRef();
}

// Control ids count the controls of every line in line order, from 1.
struct ControlRef {
    MixerControl* control = nullptr;
    DWORD id = 0;
};

std::vector<ControlRef> controlsOf(MixerLayout& m, const LineRef& line) {
    std::vector<ControlRef> out;
    DWORD next = 1;
    for (const LineRef& r : allLines(m)) {
        for (MixerControl& c : r.line->controls) {
            if (r.line == line.line) out.push_back({&c, next});
            ++next;
        }
    }
    return out;
}

ControlRef controlById(MixerLayout& m, DWORD id) {
    DWORD next = 1;
    for (const LineRef& r : allLines(m))
        for (MixerControl& c : r.line->controls) {
            if (next == id) return {&c, id};
            ++next;
        }
    return ControlRef();
}

void fillLine(const Device& d, const LineRef& r, MIXERLINEW* out) {
    const MixerLine& l = *r.line;
    out->dwDestination = r.destination;
    out->dwSource = r.source < 0 ? 0 : static_cast<DWORD>(r.source);
    out->dwLineID = r.id();
    out->fdwLine = l.flags | (r.source < 0 ? 0u : MIXERLINE_LINEF_SOURCE);
    out->dwUser = 0;
    out->dwComponentType = l.componentType;
    out->cChannels = 1;
    out->cConnections = r.source < 0 ? static_cast<DWORD>(l.sources.size()) : 0u;
    out->cControls = static_cast<DWORD>(l.controls.size());
    std::wstring name = r.source < 0 ? L"Destination " : L"Source ";
    name += std::to_wstring(r.source < 0 ? r.destination : static_cast<DWORD>(r.source));
    copyName(out->szShortName, MIXER_SHORT_NAME_CHARS, name);
    copyName(out->szName, MIXER_LONG_NAME_CHARS, name);
    std::memset(&out->Target, 0, sizeof(out->Target));
    copyName(out->Target.szPname, MAXPNAMELEN, d.winmm ? d.winmm->wave.productName : std::wstring());
}

void fillControl(const ControlRef& c, MIXERCONTROLW* out) {
    const MixerControl& m = *c.control;
    std::memset(out, 0, sizeof(*out));
    out->cbStruct = sizeof(MIXERCONTROLW);
    out->dwControlID = c.id;
    out->dwControlType = m.type;
    bool mux = m.type == MIXERCONTROL_CONTROLTYPE_MUX;
    out->fdwControl = mux ? (MIXERCONTROL_CONTROLF_MULTIPLE | MIXERCONTROL_CONTROLF_UNIFORM) : 0u;
    out->cMultipleItems = mux ? static_cast<DWORD>(m.items.size()) : 0u;
    copyName(out->szShortName, MIXER_SHORT_NAME_CHARS, L"Control");
    copyName(out->szName, MIXER_LONG_NAME_CHARS, L"Control " + std::to_wstring(c.id));
    out->Bounds.lMinimum = m.minimum;
    out->Bounds.lMaximum = m.maximum;
    out->Metrics.cSteps = static_cast<DWORD>(m.maximum - m.minimum);
}

// The mixer that a call names: an open handle or a mixer id.
MMRESULT resolveMixerLocked(HMIXEROBJ object, DWORD flags, std::shared_ptr<Device>* out) {
    DWORD kind = flags & MIXER_OBJECTF_TYPEMASK;
    if (kind == MIXER_OBJECTF_HMIXER) {
        auto it = state().handles.find(reinterpret_cast<uintptr_t>(object));
        if (it == state().handles.end()) return MMSYSERR_INVALHANDLE;
        *out = it->second.device;
    } else if (kind == MIXER_OBJECTF_MIXER) {
        std::vector<std::shared_ptr<Device>> list = mixerDevicesLocked();
        uintptr_t id = reinterpret_cast<uintptr_t>(object);
        if (id >= list.size()) return MMSYSERR_BADDEVICEID;
        *out = list[id];
    } else {
        return MMSYSERR_INVALFLAG;
    }
    if (!(*out)->usable()) return MMSYSERR_NODRIVER;
    return MMSYSERR_NOERROR;
}

const GUID& deviceOfHandleLocked(HMIXEROBJ object) {
    auto it = state().handles.find(reinterpret_cast<uintptr_t>(object));
    return it == state().handles.end() ? GUID_NULL : it->second.device->info.guid;
}

MMRESULT controlDetails(const char* call, HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags, bool set) {
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    if (faultLocked(call, object, deviceOfHandleLocked(object), &hr)) return faultResult(hr);
    if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS) || !details->paDetails)
        return MMSYSERR_INVALPARAM;
    if ((flags & 0x0000000Fu) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
    std::shared_ptr<Device> d;
    MMRESULT r = resolveMixerLocked(object, flags, &d);
    if (r != MMSYSERR_NOERROR) return r;
    ControlRef c = controlById(winmmLocked(*d).layout, details->dwControlID);
    if (!c.control) return MIXERR_INVALCONTROL;
    if (details->cChannels != 1 || details->cbDetails != sizeof(LONG)) return MMSYSERR_INVALPARAM;
    MixerControl& m = *c.control;
    LONG* values = static_cast<LONG*>(details->paDetails);
    if (m.type == MIXERCONTROL_CONTROLTYPE_MUX) {
        if (details->cMultipleItems != m.items.size()) return MMSYSERR_INVALPARAM;
        for (size_t i = 0; i < m.items.size(); ++i) {
            if (set)
                m.items[i] = values[i];
            else
                values[i] = m.items[i];
        }
    } else {
        if (details->cMultipleItems != 0) return MMSYSERR_INVALPARAM;
        if (set)
            m.value = values[0];
        else
            values[0] = m.value;
    }
    return MMSYSERR_NOERROR;
}

// The control of a layout by destination, source and type.
MixerControl* findControl(MixerLayout& m, int destination, int source, DWORD type) {
    if (destination < 0) return nullptr;
    LineRef r = lineAt(m, static_cast<DWORD>(destination), source);
    if (!r.line) return nullptr;
    for (MixerControl& c : r.line->controls)
        if (c.type == type) return &c;
    return nullptr;
}

}  // namespace

int waveNumberLocked(const Device& device) {
    return indexOf(waveDevicesLocked(device.info.flow), &device);
}

std::shared_ptr<Device> deviceByProductNameLocked(Flow flow, const std::wstring& name) {
    for (const std::shared_ptr<Device>& d : waveDevicesLocked(flow))
        if (winmmLocked(*d).wave.productName == name) return d;
    return nullptr;
}

}  // namespace detail

using namespace detail;

MixerControl MixerControl::volume(LONG minimum, LONG maximum, LONG value) {
    MixerControl c;
    c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c.minimum = minimum;
    c.maximum = maximum;
    c.value = value;
    return c;
}

MixerControl MixerControl::mute(bool muted) {
    MixerControl c;
    c.type = MIXERCONTROL_CONTROLTYPE_MUTE;
    c.minimum = 0;
    c.maximum = 1;
    c.value = muted ? 1 : 0;
    return c;
}

MixerControl MixerControl::mux(DWORD itemCount, int selected) {
    MixerControl c;
    c.type = MIXERCONTROL_CONTROLTYPE_MUX;
    c.minimum = 0;
    c.maximum = 1;
    c.items.assign(itemCount, 0);
    if (selected >= 0 && static_cast<DWORD>(selected) < itemCount) c.items[static_cast<size_t>(selected)] = 1;
    return c;
}

MixerLayout Mixers::defaultLayout(Flow flow) {
    MixerLayout m;
    MixerLine dst;
    if (flow == Flow::Capture) {
        dst.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
        dst.controls = {MixerControl::mux(1, 0)};
        MixerLine mic;
        mic.componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        mic.controls = {MixerControl::volume(0, 65535, 32768), MixerControl::mute(false)};
        dst.sources = {mic};
    } else {
        dst.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        dst.controls = {MixerControl::volume(0, 65535, 32768), MixerControl::mute(false)};
        MixerLine wave;
        wave.componentType = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        wave.controls = {MixerControl::volume(0, 65535, 65535)};
        dst.sources = {wave};
    }
    m.destinations = {dst};
    return m;
}

bool Mixers::setLayout(const GUID& device, const MixerLayout& layout) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    winmmLocked(*d).layout = layout;
    return true;
}

bool Mixers::setWaveDevice(const GUID& device, const WaveDevice& wave) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    WinmmDevice& w = winmmLocked(*d);
    w.wave = wave;
    if (w.wave.productName.empty()) w.wave.productName = d->info.description;
    if (w.wave.productName.size() > MAXPNAMELEN - 1) w.wave.productName.resize(MAXPNAMELEN - 1);
    return true;
}

int Mixers::waveNumber(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return -1;
    return indexOf(waveDevicesLocked(d->info.flow), d.get());
}

int Mixers::mixerId(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return -1;
    return indexOf(mixerDevicesLocked(), d.get());
}

LONG Mixers::value(const GUID& device, int destination, int source, DWORD controlType, int item) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return INT32_MIN;
    MixerControl* c = findControl(winmmLocked(*d).layout, destination, source, controlType);
    if (!c) return INT32_MIN;
    if (item < 0) return c->value;
    return static_cast<size_t>(item) < c->items.size() ? c->items[static_cast<size_t>(item)] : INT32_MIN;
}

bool Mixers::setValue(const GUID& device, int destination, int source, DWORD controlType, LONG value, int item) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    MixerControl* c = findControl(winmmLocked(*d).layout, destination, source, controlType);
    if (!c) return false;
    if (item < 0) {
        c->value = value;
        return true;
    }
    if (static_cast<size_t>(item) >= c->items.size()) return false;
    c->items[static_cast<size_t>(item)] = value;
    return true;
}

int Mixers::openHandles() {
    std::lock_guard<std::mutex> l(core().m);
    return static_cast<int>(state().handles.size());
}

uint64_t Mixers::handlesOpened() {
    std::lock_guard<std::mutex> l(core().m);
    return state().opened;
}

std::vector<DWORD> Mixers::preferredSets() {
    std::lock_guard<std::mutex> l(core().m);
    return state().preferredSets;
}

void Mixers::reset() {
    std::lock_guard<std::mutex> l(core().m);
    for (auto& e : registryLocked().devices) e.second->winmm.reset();
    state().handles.clear();
    state().opened = 0;
    state().preferredSets.clear();
}

}  // namespace kivsim

using namespace kivsim;
using namespace kivsim::detail;

namespace {

template <class Caps>
MMRESULT waveCaps(const char* call, Flow flow, UINT_PTR number, Caps* caps, UINT size) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = waveDeviceLocked(flow, number);
    HRESULT hr;
    if (faultLocked(call, nullptr, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!caps || size < sizeof(Caps)) return MMSYSERR_INVALPARAM;
    if (!d) return MMSYSERR_BADDEVICEID;
    std::memset(caps, 0, sizeof(Caps));
    caps->wMid = 1;
    caps->wPid = static_cast<WORD>(number + 1);
    caps->vDriverVersion = 0x0100;
    copyName(caps->szPname, MAXPNAMELEN, winmmLocked(*d).wave.productName);
    caps->dwFormats = 0x00000FFFu;
    caps->wChannels = 2;
    return MMSYSERR_NOERROR;
}

UINT waveCount(const char* call, Flow flow) {
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    if (faultLocked(call, nullptr, GUID_NULL, &hr)) return 0;
    return static_cast<UINT>(waveDevicesLocked(flow).size());
}

}  // namespace

extern "C" {

UINT WINAPI waveInGetNumDevs(void) { return waveCount("waveInGetNumDevs", Flow::Capture); }

MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR deviceId, LPWAVEINCAPSW caps, UINT size) {
    return waveCaps("waveInGetDevCapsW", Flow::Capture, deviceId, caps, size);
}

UINT WINAPI waveOutGetNumDevs(void) { return waveCount("waveOutGetNumDevs", Flow::Render); }

MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size) {
    return waveCaps("waveOutGetDevCapsW", Flow::Render, deviceId, caps, size);
}

MMRESULT WINAPI waveOutMessage(HWAVEOUT waveOut, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    std::lock_guard<std::mutex> l(core().m);
    bool mapper = reinterpret_cast<uintptr_t>(waveOut) == static_cast<uintptr_t>(WAVE_MAPPER) ||
                  reinterpret_cast<uintptr_t>(waveOut) == static_cast<uint32_t>(WAVE_MAPPER);
    std::shared_ptr<Device> target =
        message == DRVM_MAPPER_PREFERRED_SET ? waveDeviceLocked(Flow::Render, param1) : nullptr;
    HRESULT hr;
    if (faultLocked("waveOutMessage", nullptr, target ? target->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!mapper) return MMSYSERR_INVALHANDLE;
    Registry& r = registryLocked();
    if (message == DRVM_MAPPER_PREFERRED_SET) {
        state().preferredSets.push_back(static_cast<DWORD>(param1));
        if (!target) return MMSYSERR_BADDEVICEID;
        r.defaults[static_cast<int>(Flow::Render)] = target->info.guid;
        return MMSYSERR_NOERROR;
    }
    if (message == DRVM_MAPPER_PREFERRED_GET) {
        DWORD* number = reinterpret_cast<DWORD*>(param1);
        DWORD* status = reinterpret_cast<DWORD*>(param2);
        if (!number || !status) return MMSYSERR_INVALPARAM;
        std::shared_ptr<Device> d = resolveDeviceLocked(nullptr, Flow::Render);
        int n = d ? indexOf(waveDevicesLocked(Flow::Render), d.get()) : -1;
        if (n < 0) return MMSYSERR_NODRIVER;
        *number = static_cast<DWORD>(n);
        *status = 0;
        return MMSYSERR_NOERROR;
    }
    return MMSYSERR_NOTSUPPORTED;
}

UINT WINAPI mixerGetNumDevs(void) {
    std::lock_guard<std::mutex> l(core().m);
    return static_cast<UINT>(mixerDevicesLocked().size());
}

MMRESULT WINAPI mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags) {
    std::lock_guard<std::mutex> l(core().m);
    DWORD kind = flags & MIXER_OBJECTF_TYPEMASK;
    std::shared_ptr<Device> d;
    MMRESULT result = MMSYSERR_NOERROR;
    if (kind == MIXER_OBJECTF_WAVEIN || kind == MIXER_OBJECTF_WAVEOUT) {
        d = waveDeviceLocked(kind == MIXER_OBJECTF_WAVEIN ? Flow::Capture : Flow::Render,
                             reinterpret_cast<uintptr_t>(object));
        if (!d) result = MMSYSERR_BADDEVICEID;
    } else {
        result = resolveMixerLocked(object, flags, &d);
    }
    HRESULT hr;
    if (faultLocked("mixerGetID", nullptr, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!mixerId) return MMSYSERR_INVALPARAM;
    if (result != MMSYSERR_NOERROR) return result;
    int id = indexOf(mixerDevicesLocked(), d.get());
    if (id < 0) return MMSYSERR_NODRIVER;
    *mixerId = static_cast<UINT>(id);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerOpen(LPHMIXER mixer, UINT mixerId, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    std::lock_guard<std::mutex> l(core().m);
    std::vector<std::shared_ptr<Device>> list = mixerDevicesLocked();
    std::shared_ptr<Device> d = mixerId < list.size() ? list[mixerId] : nullptr;
    HRESULT hr;
    if (faultLocked("mixerOpen", nullptr, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!mixer) return MMSYSERR_INVALPARAM;
    if (callback || instance || flags) return MMSYSERR_INVALFLAG;
    if (!d) return MMSYSERR_BADDEVICEID;
    WinmmState& s = state();
    uintptr_t h = s.nextHandle;
    s.nextHandle += 0x10;
    s.handles[h] = MixerHandle{d};
    ++s.opened;
    *mixer = reinterpret_cast<HMIXER>(h);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerClose(HMIXER mixer) {
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    if (faultLocked("mixerClose", mixer, deviceOfHandleLocked(mixer), &hr)) return faultResult(hr);
    if (state().handles.erase(reinterpret_cast<uintptr_t>(mixer)) == 0) return MMSYSERR_INVALHANDLE;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerGetDevCapsW(UINT_PTR mixerId, LPMIXERCAPSW caps, UINT size) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d;
    MMRESULT r = mixerId >= kHandleBase
                     ? resolveMixerLocked(reinterpret_cast<HMIXEROBJ>(mixerId), MIXER_OBJECTF_HMIXER, &d)
                     : resolveMixerLocked(reinterpret_cast<HMIXEROBJ>(mixerId), MIXER_OBJECTF_MIXER, &d);
    HRESULT hr;
    if (faultLocked("mixerGetDevCapsW", nullptr, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!caps || size < sizeof(MIXERCAPSW)) return MMSYSERR_INVALPARAM;
    if (r != MMSYSERR_NOERROR) return r;
    WinmmDevice& w = winmmLocked(*d);
    std::memset(caps, 0, sizeof(*caps));
    caps->wMid = 1;
    caps->wPid = 1;
    caps->vDriverVersion = 0x0100;
    copyName(caps->szPname, MAXPNAMELEN, w.wave.productName);
    caps->cDestinations = static_cast<DWORD>(w.layout.destinations.size());
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerGetLineInfoW(HMIXEROBJ object, LPMIXERLINEW line, DWORD flags) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d;
    MMRESULT r = resolveMixerLocked(object, flags, &d);
    HRESULT hr;
    if (faultLocked("mixerGetLineInfoW", object, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!line || line->cbStruct < sizeof(MIXERLINEW)) return MMSYSERR_INVALPARAM;
    if (r != MMSYSERR_NOERROR) return r;
    MixerLayout& m = winmmLocked(*d).layout;
    LineRef found;
    switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
        found = lineAt(m, line->dwDestination, -1);
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        if (line->dwSource > 0xFFFFu) return MIXERR_INVALLINE;
        found = lineAt(m, line->dwDestination, static_cast<int>(line->dwSource));
        break;
    case MIXER_GETLINEINFOF_LINEID:
        found = lineById(m, line->dwLineID);
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        for (const LineRef& ref : allLines(m))
            if (ref.line->componentType == line->dwComponentType) {
                found = ref;
                break;
            }
        break;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
    if (!found.line) return MIXERR_INVALLINE;
    fillLine(*d, found, line);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerGetLineControlsW(HMIXEROBJ object, LPMIXERLINECONTROLSW controls, DWORD flags) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d;
    MMRESULT r = resolveMixerLocked(object, flags, &d);
    HRESULT hr;
    if (faultLocked("mixerGetLineControlsW", object, d ? d->info.guid : GUID_NULL, &hr)) return faultResult(hr);
    if (!controls || controls->cbStruct < sizeof(MIXERLINECONTROLSW) || !controls->pamxctrl ||
        controls->cbmxctrl < sizeof(MIXERCONTROLW))
        return MMSYSERR_INVALPARAM;
    if (r != MMSYSERR_NOERROR) return r;
    MixerLayout& m = winmmLocked(*d).layout;
    DWORD query = flags & MIXER_GETLINECONTROLSF_QUERYMASK;
    if (query == MIXER_GETLINECONTROLSF_ONEBYID) {
        ControlRef c = controlById(m, controls->dwControlID);
        if (!c.control) return MIXERR_INVALCONTROL;
        fillControl(c, controls->pamxctrl);
        return MMSYSERR_NOERROR;
    }
    LineRef line = lineById(m, controls->dwLineID);
    if (!line.line) return MIXERR_INVALLINE;
    std::vector<ControlRef> list = controlsOf(m, line);
    if (query == MIXER_GETLINECONTROLSF_ALL) {
        if (controls->cControls != list.size() || list.empty()) return MMSYSERR_INVALPARAM;
        for (size_t i = 0; i < list.size(); ++i) fillControl(list[i], controls->pamxctrl + i);
        return MMSYSERR_NOERROR;
    }
    if (query == MIXER_GETLINECONTROLSF_ONEBYTYPE) {
        for (const ControlRef& c : list)
            if (c.control->type == controls->dwControlType) {
                fillControl(c, controls->pamxctrl);
                return MMSYSERR_NOERROR;
            }
        return MIXERR_INVALCONTROL;
    }
    return MMSYSERR_NOTSUPPORTED;
}

MMRESULT WINAPI mixerGetControlDetailsW(HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags) {
    return controlDetails("mixerGetControlDetailsW", object, details, flags, false);
}

MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags) {
    return controlDetails("mixerSetControlDetails", object, details, flags, true);
}

}  // extern "C"
