#include "device/DefaultPlaybackDevice.h"

#include <locale>
#include <string>
#include <vector>

#include "device/DeviceMixerMapping.h"
#include "host/ComScope.h"
#include "kivhost/Logger.h"
#include "kivwin/policyconfig.h"
#include "kivwin/propsys.h"

namespace KivVoice {

namespace {

const wchar_t kTag[] = L"VoiceDevice";

std::wstring guidText(const GUID& g) {
    wchar_t text[40] = {0};
    StringFromGUID2(g, text, 40);
    return text;
}

void logFailure(const wchar_t* event, const GUID& device, HRESULT hr) {
    Logger::LogW(3, kTag, L"%s|sid=%s, hr=0x%08X", event, guidText(device).c_str(), static_cast<unsigned>(hr));
}

// The endpoint's id text and DirectSound GUID; false when either cannot be read.
bool readEndpoint(IMMDevice* endpoint, std::wstring& id, GUID& guid) {
    LPWSTR idText = nullptr;
    if (FAILED(endpoint->GetId(&idText)) || !idText) return false;
    id = idText;
    CoTaskMemFree(idText);
    CComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return false;
    PROPVARIANT value;
    PropVariantInit(&value);
    bool ok = SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_GUID, &value)) && value.vt == VT_LPWSTR &&
              value.pwszVal && SUCCEEDED(CLSIDFromString(value.pwszVal, &guid));
    PropVariantClear(&value);
    if (!ok) return false;
    // The friendly name is read as the system's own control panel does; it is not needed.
    PropVariantInit(&value);
    ok = SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value));
    PropVariantClear(&value);
    return ok;
}

// The id of the present default render endpoint of a role (empty when it
// cannot be read).
std::wstring currentDefaultId(IMMDeviceEnumerator* enumerator, ERole role) {
    CComPtr<IMMDevice> current;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, role, &current)) || !current) return {};
    LPWSTR idText = nullptr;
    if (FAILED(current->GetId(&idText)) || !idText) return {};
    std::wstring id(idText);
    CoTaskMemFree(idText);
    return id;
}

// Moves the first `roles` roles to the endpoint. When one is refused, the
// roles already moved go back to the default each had before, so no
// half-changed default stays behind.
template <class Policy>
HRESULT setRoles(REFCLSID clsid, REFIID iid, IMMDeviceEnumerator* enumerator, const GUID& device,
                 const std::wstring& id, int roles) {
    CComPtr<Policy> policy;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(&policy));
    if (FAILED(hr)) return hr;
    if (!policy) return E_NOINTERFACE;
    // Read before any is moved: a role without a default of its own follows
    // the console's. A role whose default cannot be read could not be put
    // back, so nothing is moved then.
    std::vector<std::wstring> previous;
    for (int role = 0; role < roles; ++role) {
        previous.push_back(currentDefaultId(enumerator, static_cast<ERole>(role)));
        if (previous.back().empty()) {
            Logger::LogW(3, kTag, L"get_default_render_endpoint_failed|sid=%s, role=%d", guidText(device).c_str(),
                         role);
            return E_NOTFOUND;
        }
    }
    for (int role = 0; role < roles; ++role) {
        hr = policy->SetDefaultEndpoint(id.c_str(), static_cast<ERole>(role));
        if (SUCCEEDED(hr)) continue;
        for (int done = 0; done < role; ++done) {
            const HRESULT back =
                policy->SetDefaultEndpoint(previous[static_cast<size_t>(done)].c_str(), static_cast<ERole>(done));
            if (FAILED(back))
                Logger::LogW(3, kTag, L"restore_default_render_endpoint_failed|sid=%s, role=%d, hr=0x%08X",
                             guidText(device).c_str(), done, static_cast<unsigned>(back));
        }
        return hr;
    }
    return S_OK;
}

}  // namespace

bool setDefaultRenderEndpoint(const GUID& device) {
    // Whatever the calling host thread has: the enumerator, the endpoints and
    // the policy object live for this call only.
    ComScope com;
    const wchar_t* failed = L"set_default_render_endpoint_failed";
    CComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) {
        logFailure(failed, device, hr);
        return false;
    }
    CComPtr<IMMDeviceCollection> endpoints;
    hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &endpoints);
    UINT count = 0;
    if (SUCCEEDED(hr) && endpoints) hr = endpoints->GetCount(&count);
    if (FAILED(hr) || !endpoints || count == 0) {
        logFailure(failed, device, FAILED(hr) ? hr : E_NOTFOUND);
        return false;
    }

    // The first active endpoint of the device; one whose id or GUID cannot be read is skipped.
    std::wstring id;
    for (UINT i = 0; i < count && id.empty(); ++i) {
        CComPtr<IMMDevice> endpoint;
        if (FAILED(endpoints->Item(i, &endpoint)) || !endpoint) continue;
        std::wstring endpointId;
        GUID guid = GUID_NULL;
        if (readEndpoint(endpoint, endpointId, guid) && guid == device) id = endpointId;
    }
    if (id.empty()) {
        logFailure(failed, device, E_NOTFOUND);
        return false;
    }

    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version) || version.dwMajorVersion < 6) {
        logFailure(failed, device, E_NOTIMPL);
        return false;
    }
    if (version.dwMajorVersion == 6 && version.dwMinorVersion == 0)
        hr = setRoles<IPolicyConfigVista>(CLSID_PolicyConfigVista, IID_IPolicyConfigVista, enumerator, device, id, 1);
    else
        hr = setRoles<IPolicyConfig>(CLSID_PolicyConfig, IID_IPolicyConfig, enumerator, device, id,
                                     ERole_enum_count);
    if (FAILED(hr)) {
        logFailure(failed, device, hr);
        return false;
    }
    return true;
}

bool setPreferredWaveOutDevice(const GUID& device) {
    const UINT count = waveOutGetNumDevs();
    for (UINT n = 0; n < count; ++n) {
        WAVEOUTCAPSW caps = {};
        if (waveOutGetDevCapsW(n, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
        caps.szPname[MAXPNAMELEN - 1] = 0;
        if (waveOutNameToGuid(caps.szPname) != device) continue;
        MMRESULT r = waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(WAVE_MAPPER)),
                                    DRVM_MAPPER_PREFERRED_SET, n, 0);
        if (r != MMSYSERR_NOERROR) {
            logFailure(L"set_preferred_waveout_failed", device, static_cast<HRESULT>(r));
            return false;
        }
        return true;
    }
    logFailure(L"set_preferred_waveout_failed", device, E_NOTFOUND);
    return false;
}

bool setSystemDefaultRenderDevice(const GUID& device) {
    return setDefaultRenderEndpoint(device) || setPreferredWaveOutDevice(device);
}

bool findRenderDeviceByName(const wchar_t* name, GUID& out) {
    if (!name) return false;
    const std::locale locale;
    auto upper = [&](const wchar_t* s) {
        std::wstring u(s);
        for (wchar_t& c : u) c = std::toupper(c, locale);
        return u;
    };
    const std::wstring wanted = upper(name);
    const UINT count = waveOutGetNumDevs();
    for (UINT n = 0; n < count; ++n) {
        WAVEOUTCAPSW caps = {};
        if (waveOutGetDevCapsW(n, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
        caps.szPname[MAXPNAMELEN - 1] = 0;
        if (upper(caps.szPname).find(wanted) == std::wstring::npos) continue;
        out = waveOutNameToGuid(caps.szPname);
        return true;
    }
    return false;
}

}  // namespace KivVoice
