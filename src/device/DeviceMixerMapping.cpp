/*
 * Turns a DirectSound device GUID into the mixer id of its wave device, and a wave-out product
 * name back into a GUID. On version 5.1 both directions begin with a DirectSound enumeration that
 * compares text, and fall through to the property set when that gives no result. The property-set
 * object is built for one translation and released again; what stays between calls is a cached
 * entry address for each direction. Default devices are resolved before the lookup, by the two
 * public mixer functions, so guidToMixerId itself takes the GUID as it comes. Output ids are
 * written after mixerGetID has succeeded, which leaves the caller's value alone on failure.
 */
#include "device/DeviceMixerMapping.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace KivVoice {

namespace {

// A wave product name holds at most 31 characters; descriptions are cut at 32
// before they are compared with one, so a long description never matches.
const size_t kDescriptionCut = 32;

// dsound.dll's class-object entry, looked up on first need and kept once
// found (the library is never freed). Each translation keeps its own.
LPFNGETCLASSOBJECT classObjectEntry(std::atomic<LPFNGETCLASSOBJECT>& cache) {
    // Two threads may both find the cache empty and look the entry up; they store the same
    // address, so an atomic is enough and no lock is needed. A failure is not stored, so the next
    // call tries again.
    LPFNGETCLASSOBJECT entry = cache.load();
    if (entry) return entry;
    // A library already in the process is used without taking another reference. One loaded here
    // keeps its reference, which is what lets the cached address stay valid.
    HMODULE dsound = GetModuleHandleW(L"dsound.dll");
    if (!dsound) dsound = LoadLibraryW(L"dsound.dll");
    if (!dsound) return nullptr;
    FARPROC proc = GetProcAddress(dsound, "DllGetClassObject");
    if (!proc) return nullptr;
    entry = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(proc));
    cache.store(entry);
    return entry;
}

std::atomic<LPFNGETCLASSOBJECT> g_mixerIdEntry{nullptr};
std::atomic<LPFNGETCLASSOBJECT> g_nameEntry{nullptr};

// The private property set, or null.
IKsPropertySet* openPropertySet(std::atomic<LPFNGETCLASSOBJECT>& cache) {
    LPFNGETCLASSOBJECT entry = classObjectEntry(cache);
    if (!entry) return nullptr;
    IClassFactory* factory = nullptr;
    // The class object is asked of the library directly, so the private class needs no
    // registration for CoCreateInstance to find.
    if (FAILED(entry(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory))) || !factory)
        return nullptr;
    IKsPropertySet* set = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&set));
    factory->Release();
    // On success the caller owns the returned reference and must release it; the factory is no
    // longer needed by then.
    if (FAILED(hr)) {
        if (set) set->Release();
        return nullptr;
    }
    return set;
}

struct DescriptionSearch {
    GUID device;
    bool found = false;
    std::wstring description;
};

// Enumeration passes a null GUID for the primary driver entry, which names no particular device
// and is passed over. TRUE keeps the enumeration going, so the found flag is what makes the first
// match win.
BOOL CALLBACK findDescription(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    DescriptionSearch* s = static_cast<DescriptionSearch*>(context);
    if (!guid || s->found) return TRUE;
    if (*guid == s->device) {
        s->found = true;
        s->description = description ? description : L"";
    }
    return TRUE;
}

struct NameSearch {
    std::wstring name;
    bool found = false;
    GUID guid = GUID_NULL;
};

BOOL CALLBACK findByName(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    NameSearch* s = static_cast<NameSearch*>(context);
    if (!guid || s->found) return TRUE;
    // A 20-character description is compared whole. One of 40 characters is cut to 32, still one
    // more than a product name can hold, and so finds nothing here and is left to the property
    // set.
    std::wstring cut = description ? description : L"";
    if (cut.size() > kDescriptionCut) cut.resize(kDescriptionCut);
    if (cut == s->name) {
        s->found = true;
        s->guid = *guid;
    }
    return TRUE;
}

// Stops at the terminator or at the capacity, whichever comes first: with a capacity of 32 and no
// terminator, the result has 32 characters and nothing beyond the array is read.
std::wstring productNameOf(const WCHAR* name, size_t capacity) {
    size_t n = 0;
    while (n < capacity && name[n]) ++n;  // a name without terminator stays inside the record
    return std::wstring(name, n);
}

// The XP path: the wave device whose product name is the cut description.
bool mixerIdByName(const GUID& device, bool capture, UINT& mixerId) {
    DescriptionSearch search;
    search.device = device;
    if (capture)
        DirectSoundCaptureEnumerateW(&findDescription, &search);
    else
        DirectSoundEnumerateW(&findDescription, &search);
    // Without a description there is nothing to compare; the caller then tries the property set.
    if (!search.found) return false;
    std::wstring cut = search.description;
    if (cut.size() > kDescriptionCut) cut.resize(kDescriptionCut);

    UINT count = capture ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT n = 0; n < count; ++n) {
        std::wstring name;
        if (capture) {
            WAVEINCAPSW caps;
            std::memset(&caps, 0, sizeof(caps));
            if (waveInGetDevCapsW(n, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
            name = productNameOf(caps.szPname, MAXPNAMELEN);
        } else {
            WAVEOUTCAPSW caps;
            std::memset(&caps, 0, sizeof(caps));
            if (waveOutGetDevCapsW(n, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
            name = productNameOf(caps.szPname, MAXPNAMELEN);
        }
        if (name != cut) continue;
        UINT id = 0;
        // With the wave flags mixerGetID takes a device number in place of a handle, hence the
        // cast of n. If the matching wave device has no mixer, the loop goes on, as a later device
        // can carry the same name.
        if (mixerGetID(reinterpret_cast<HMIXEROBJ>(static_cast<uintptr_t>(n)), &id,
                       capture ? MIXER_OBJECTF_WAVEIN : MIXER_OBJECTF_WAVEOUT) == MMSYSERR_NOERROR) {
            mixerId = id;
            return true;
        }
    }
    return false;
}

// The property-set path: the device's wave device id, then its mixer.
bool mixerIdByProperty(const GUID& device, bool capture, UINT& mixerId) {
    typedef DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA Record;
    IKsPropertySet* set = openPropertySet(g_mixerIdEntry);
    if (!set) return false;
    Record request;
    std::memset(&request, 0, sizeof(request));
    request.DataFlow = capture ? DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE : DIRECTSOUNDDEVICE_DATAFLOW_RENDER;
    request.DeviceId = device;
    ULONG needed = 0;
    // This first call learns how much room the full answer takes; the record serves as both the
    // question and a provisional output.
    HRESULT hr = set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                          &request, sizeof(request), &needed);
    if (FAILED(hr)) {
        set->Release();
        return false;
    }
    // The answer holds at least the record, whatever size was reported.
    std::vector<unsigned char> answer(needed > sizeof(Record) ? needed : sizeof(Record));
    // The device and direction are inputs read from the output buffer, so the larger buffer must
    // start with the same request before the second call.
    std::memcpy(answer.data(), &request, sizeof(request));
    ULONG returned = 0;
    hr = set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                  answer.data(), static_cast<ULONG>(answer.size()), &returned);
    set->Release();
    if (FAILED(hr)) return false;
    Record result;
    // Copying the fixed part gives an aligned record. Its wave device id is a plain value, so it
    // does not depend on the byte buffer.
    std::memcpy(&result, answer.data(), sizeof(result));
    UINT id = 0;
    if (mixerGetID(reinterpret_cast<HMIXEROBJ>(static_cast<uintptr_t>(result.WaveDeviceId)), &id,
                   capture ? MIXER_OBJECTF_WAVEIN : MIXER_OBJECTF_WAVEOUT) != MMSYSERR_NOERROR)
        return false;
    mixerId = id;
    return true;
}

}  // namespace

// A failed lookup gives GUID_NULL even if the call had written to found.
GUID resolveDefaultDevice(const GUID& device, bool capture) {
    if (device != GUID_NULL) return device;
    GUID found = GUID_NULL;
    if (FAILED(GetDeviceID(capture ? &DSDEVID_DefaultCapture : &DSDEVID_DefaultPlayback, &found))) return GUID_NULL;
    return found;
}

bool isWindowsXp() {
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(&info)) return false;
    return info.dwMajorVersion == 5 && info.dwMinorVersion == 1;
}

bool getCaptureMixerId(const GUID& device, UINT& mixerId) {
    return guidToMixerId(resolveDefaultDevice(device, true), true, mixerId);
}

bool getRenderMixerId(const GUID& device, UINT& mixerId) {
    return guidToMixerId(resolveDefaultDevice(device, false), false, mixerId);
}

bool guidToMixerId(GUID device, bool capture, UINT& mixerId) {
    // The property set is asked both on other versions and when the name match fails, because the
    // && ends at the first false.
    if (isWindowsXp() && mixerIdByName(device, capture, mixerId)) return true;
    return mixerIdByProperty(device, capture, mixerId);
}

GUID waveOutNameToGuid(const wchar_t* productName) {
    if (!productName) return GUID_NULL;
    if (isWindowsXp()) {
        NameSearch search;
        search.name = productName;
        DirectSoundEnumerateW(&findByName, &search);
        if (search.found) return search.guid;
    }
    typedef DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W_DATA Record;
    IKsPropertySet* set = openPropertySet(g_nameEntry);
    if (!set) return GUID_NULL;
    // The record wants a writable pointer, so the name is copied; the copy must live until Get
    // returns. An empty name still gives a valid pointer, to its terminator.
    std::wstring name = productName;
    Record request;
    std::memset(&request, 0, sizeof(request));
    request.DeviceName = &name[0];
    request.DataFlow = DIRECTSOUNDDEVICE_DATAFLOW_RENDER;
    ULONG returned = 0;
    HRESULT hr = set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W, nullptr, 0,
                          &request, sizeof(request), &returned);
    set->Release();
    // Get fills DeviceId in the same record that carried the name. A failed call is reported as
    // GUID_NULL, whatever the record then holds.
    return SUCCEEDED(hr) ? request.DeviceId : GUID_NULL;
}

}  // namespace KivVoice
