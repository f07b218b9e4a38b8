// dsound.dll as a system module of the layer: its class-object entry, the
// private device property set behind it, GetModuleHandleW / GetProcAddress,
// and the reported Windows version.
#include "kivwin/dsprivate.h"

#include <dlfcn.h>

#include <cwchar>
#include <cwctype>
#include <map>
#include <string>

#include "comobj.h"
#include "faults_internal.h"
#include "kivsim/mixers.h"
#include "kivsim/modules.h"
#include "kivwin/libloader.h"
#include "sysmodules.h"
#include "vdevices.h"
#include "winmm_internal.h"

// Emulates dsound.dll inside the process instead of opening a file. Control runs through a chain:
// loadSystemModule marks the library loaded and gives out a stand-alone handle, GetProcAddress
// turns that handle into dsoundDllGetClassObject, which creates a PrivateFactory, which creates a
// PropertySet whose Get answers device queries. The steps of this chain consult faultLocked under
// core().m, so a fault rule can break any of them. The settings and counters they share live in
// SystemState, under the same mutex. Other module names go to dlopen and dlsym.
const CLSID CLSID_DirectSoundPrivate = {0x11AB3EC0, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
const GUID DSPROPSETID_DirectSoundDevice = {0x84624F82, 0x25EC, 0x11D1,
                                            {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
const IID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};

namespace kivsim {
namespace detail {
namespace {

// Read and written only with core().m held. SystemInfo::reset assigns a fresh object, so these
// initial values are also the state after a reset.
struct SystemState {
    DWORD major = 6, minor = 1, build = 7601;
    DsoundLibrary dsound;
    // Get calls per property id. The property set is not part of the key.
    std::map<ULONG, uint64_t> gets;
};

// The object is allocated on first use and never freed, so it stays valid for code that runs
// during static destruction.
SystemState& sys() {
    static SystemState* s = new SystemState();
    return *s;
}

char g_dsoundModule;  // its address is the module handle

// This address did not come from dlopen, so GetProcAddress must compare a handle with it before
// giving the handle to dlsym.
HMODULE dsoundHandle() { return reinterpret_cast<HMODULE>(&g_dsoundModule); }

// Accepts "dsound" and "dsound.dll" in any letter case. A name with a directory in front is too
// long and is refused. The name must not be null, since it is copied into a wstring.
bool isDsoundName(LPCWSTR name) {
    static const wchar_t kName[] = L"dsound.dll";
    std::wstring n = name;
    // Any six-letter name gets the suffix and the loop decides: "DSOUND" becomes "DSOUND.dll" and
    // matches, "dinput" becomes "dinput.dll" and fails at its second letter.
    if (n.size() == 6) n += L".dll";  // "dsound"
    // Keeps the index in the loop below within the ten characters of kName.
    if (n.size() != 10) return false;
    for (size_t i = 0; i < n.size(); ++i)
        if (std::towlower(static_cast<wint_t>(n[i])) != static_cast<wint_t>(kName[i])) return false;
    return true;
}

// Size in bytes with the terminator: eight characters take 9 * sizeof(WCHAR).
size_t textBytes(const std::wstring& t) { return (t.size() + 1) * sizeof(WCHAR); }

// Keeps no data of its own: Get works on the shared device list and on SystemState, so all
// instances answer alike.
class PropertySet : public IKsPropertySet, public ComObjectBase {
public:
    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE Set(REFGUID, ULONG, LPVOID, ULONG, LPVOID, ULONG) override { return E_NOTIMPL; }

    // The lock is held until the helper returns, because description and mapping call further
    // functions of the Locked kind and read device data.
    HRESULT STDMETHODCALLTYPE Get(REFGUID propSet, ULONG id, LPVOID, ULONG, LPVOID data, ULONG length,
                                  ULONG* returned) override {
        std::lock_guard<std::mutex> l(core().m);
        // Counted before any check, so propertyGets also includes calls that fail.
        ++sys().gets[id];
        HRESULT hr;
        GUID device = GUID_NULL;
        // The record is read only if the buffer can hold it. For other requests device stays
        // GUID_NULL, and a fault rule that names a device does not match them.
        if (data && id == DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W &&
            length >= sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA))
            device = static_cast<DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA*>(data)->DeviceId;
        // An injected fault returns before *returned is written, so the caller's value stays as it
        // was.
        if (faultLocked("IKsPropertySet::Get", this, device, &hr)) return hr;
        // Failures below report zero bytes unless a helper stores the size it needs.
        if (returned) *returned = 0;
        if (propSet != DSPROPSETID_DirectSoundDevice) return E_NOTIMPL;
        if (id == DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W) return description(data, length, returned);
        if (id == DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W) return mapping(data, length, returned);
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    // Fills the fixed record and, if there is room, puts three texts behind it. A caller can ask
    // twice: with sizeof(Record) bytes it gets S_OK, null text pointers and the full size in
    // *returned; with a buffer of that size it gets the texts too.
    static HRESULT description(LPVOID data, ULONG length, ULONG* returned) {
        typedef DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA Record;
        // No device is known yet, so the size reported here is that of the fixed record without
        // texts.
        if (!data || length < sizeof(Record)) {
            if (returned) *returned = sizeof(Record);
            return E_INVALIDARG;
        }
        Record* r = static_cast<Record*>(data);
        Flow flow = r->DataFlow == DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE ? Flow::Capture : Flow::Render;
        // The line above turns every value other than capture into Render, so unknown values have
        // to be refused here.
        if (r->DataFlow != DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE && r->DataFlow != DIRECTSOUNDDEVICE_DATAFLOW_RENDER)
            return E_INVALIDARG;
        // The default-device GUIDs name the default; GUID_NULL names no device.
        std::shared_ptr<Device> d = r->DeviceId == GUID_NULL ? nullptr : resolveDeviceLocked(&r->DeviceId, flow);
        // A missing device and one with a negative wave number end in the same E_NOTFOUND.
        int number = d ? waveNumberLocked(*d) : -1;
        if (number < 0) return E_NOTFOUND;
        // These references stay valid because d keeps the device alive until the function returns.
        const std::wstring& desc = d->info.description;
        const std::wstring& module = d->info.module;
        // Number 2 gives \\?\kivsim#2, which is 12 characters, or 13 with the terminator.
        std::wstring iface = L"\\\\?\\kivsim#" + std::to_wstring(number);
        size_t needed = sizeof(Record) + textBytes(desc) + textBytes(module) + textBytes(iface);
        if (returned) *returned = static_cast<ULONG>(needed);
        r->Type = DIRECTSOUNDDEVICE_TYPE_WDM;
        // Overwrites the id passed in, so a caller that asked for a default device learns which
        // device that is.
        r->DeviceId = d->info.guid;
        r->WaveDeviceId = static_cast<ULONG>(number);
        // Cleared first because a buffer too short for the texts still ends in S_OK; null pointers
        // then tell the caller that no text was stored.
        r->Description = r->Module = r->Interface = nullptr;
        // The texts are stored all together or not at all.
        if (length >= needed) {
            // The texts start right after the fixed record, in the order description, module,
            // interface. The stored pointers lead into the caller's own buffer, so they are valid
            // only as long as it is and need no separate release.
            WCHAR* p = reinterpret_cast<WCHAR*>(r + 1);
            const std::wstring* texts[] = {&desc, &module, &iface};
            for (const std::wstring* t : texts) {
                std::wmemcpy(p, t->c_str(), t->size() + 1);
                if (t == &desc) r->Description = p;
                if (t == &module) r->Module = p;
                if (t == &iface) r->Interface = p;
                p += t->size() + 1;
            }
        }
        return S_OK;
    }

    // The reverse lookup: takes a flow and a product name from the record and writes the matching
    // device's GUID into it. On failure DeviceId is left unchanged.
    static HRESULT mapping(LPVOID data, ULONG length, ULONG* returned) {
        typedef DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W_DATA Record;
        if (!data || length < sizeof(Record)) {
            if (returned) *returned = sizeof(Record);
            return E_INVALIDARG;
        }
        Record* r = static_cast<Record*>(data);
        if (!r->DeviceName) return E_INVALIDARG;
        Flow flow = r->DataFlow == DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE ? Flow::Capture : Flow::Render;
        std::shared_ptr<Device> d = deviceByProductNameLocked(flow, r->DeviceName);
        if (!d) return E_NOTFOUND;
        r->DeviceId = d->info.guid;
        if (returned) *returned = sizeof(Record);
        return S_OK;
    }

    // The cast selects the interface's base part before the pointer becomes void*; with several
    // bases, the address of the whole object need not be the same.
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IKsPropertySet) return static_cast<IKsPropertySet*>(this);
        return nullptr;
    }
};

// Has no state either; each successful CreateInstance makes a separate PropertySet.
class PrivateFactory : public IClassFactory, public ComObjectBase {
public:
    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        {
            // The inner block releases the lock before the new object is built.
            std::lock_guard<std::mutex> l(core().m);
            HRESULT hr;
            bool nullObject = false;
            if (faultLocked("IClassFactory::CreateInstance", this, GUID_NULL, &hr, &nullObject)) {
                // The null test on object comes only after the fault check, so it is needed here
                // as well.
                if (object) *object = nullptr;
                return hr;
            }
        }
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (iid != IID_IKsPropertySet && iid != IID_IUnknown) return E_NOINTERFACE;
        *object = static_cast<IKsPropertySet*>(new PropertySet());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
        return nullptr;
    }
};

// Same order as CreateInstance: fault, null pointer, then the ids. The output is cleared before
// the ids are compared, so a refused request leaves null there.
HRESULT WINAPI dsoundDllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    {
        std::lock_guard<std::mutex> l(core().m);
        HRESULT hr;
        bool nullObject = false;
        if (faultLocked("DllGetClassObject", nullptr, GUID_NULL, &hr, &nullObject)) {
            if (object) *object = nullptr;
            return hr;
        }
    }
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_DirectSoundPrivate) return CLASS_E_CLASSNOTAVAILABLE;
    if (iid != IID_IClassFactory && iid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(new PrivateFactory());
    return S_OK;
}

}  // namespace

// The result says whether the name belongs to this module, not whether loading worked. True with a
// null *module means a failed load, and LoadLibraryW then does not search for a file. False leaves
// *module and the last error untouched.
bool loadSystemModule(LPCWSTR name, HMODULE* module) {
    if (!isDsoundName(name)) return false;
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    *module = nullptr;
    // faultLocked stands first so that the call is counted even when the library is set as absent.
    if (faultLocked("LoadLibraryW", nullptr, GUID_NULL, &hr) || !sys().dsound.present) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return true;
    }
    // GetModuleHandleW finds dsound only once this is set.
    sys().dsound.loaded = true;
    SetLastError(ERROR_SUCCESS);
    *module = dsoundHandle();
    return true;
}

}  // namespace detail

using namespace detail;

void SystemInfo::setVersion(DWORD major, DWORD minor, DWORD build) {
    std::lock_guard<std::mutex> l(core().m);
    sys().major = major;
    sys().minor = minor;
    sys().build = build;
}

// Replaces the whole record, including loaded, so the argument also decides whether
// GetModuleHandleW finds the library before the next load.
void SystemInfo::setDsoundLibrary(const DsoundLibrary& library) {
    std::lock_guard<std::mutex> l(core().m);
    sys().dsound = library;
}

DsoundLibrary SystemInfo::dsoundLibrary() {
    std::lock_guard<std::mutex> l(core().m);
    return sys().dsound;
}

// Uses find because operator[] would add an entry for each id asked about.
uint64_t SystemInfo::propertyGets(ULONG property) {
    std::lock_guard<std::mutex> l(core().m);
    auto it = sys().gets.find(property);
    return it == sys().gets.end() ? 0 : it->second;
}

// Also drops the property counts and the loaded mark, along with the version.
void SystemInfo::reset() {
    std::lock_guard<std::mutex> l(core().m);
    sys() = SystemState();
}

}  // namespace kivsim

using namespace kivsim;
using namespace kivsim::detail;

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (isDsoundName(moduleName)) {
        std::lock_guard<std::mutex> l(core().m);
        HRESULT hr;
        // Being present is not enough: a library that was not loaded is reported as not found.
        if (faultLocked("GetModuleHandleW", nullptr, GUID_NULL, &hr) || !sys().dsound.present ||
            !sys().dsound.loaded) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return dsoundHandle();
    }
    std::string path = Modules::pathFor(moduleName);
    // RTLD_NOLOAD yields a handle only for a library already in the process. The path comes from
    // the same pathFor that LoadLibraryW uses, so both resolve a name alike.
    void* h = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(h);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (module == dsoundHandle()) {
        std::lock_guard<std::mutex> l(core().m);
        HRESULT hr;
        // DllGetClassObject is the only export, matched with exact letter case, and
        // exportsClassObject can hide it.
        if (faultLocked("GetProcAddress", nullptr, GUID_NULL, &hr) || !sys().dsound.exportsClassObject ||
            std::strcmp(procName, "DllGetClassObject") != 0) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&dsoundDllGetClassObject));
    }
    void* p = ::dlsym(reinterpret_cast<void*>(module), procName);
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<FARPROC>(p);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    if (faultLocked("GetVersionExW", nullptr, GUID_NULL, &hr)) return FALSE;
    // The caller must fill in dwOSVersionInfoSize beforehand. A larger size is accepted, but only
    // the fields of OSVERSIONINFOW are written.
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = sys().major;
    info->dwMinorVersion = sys().minor;
    info->dwBuildNumber = sys().build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

}  // extern "C"
