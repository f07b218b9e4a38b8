// Core Audio endpoints over the virtual devices: the device enumerator (a
// class of the layer's COM registry), endpoint devices and collections.
#include <cwctype>
#include <thread>
#include <functional>
#include <vector>

#include "comobj.h"

#include "coreaudio_internal.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivwin/devicetopology.h"
#include "kivwin/propsys.h"

// Serves the enumerator, endpoint, collection and property store interfaces from the shared device
// registry. The enumerator looks devices up under core().m and hands out new objects that share
// ownership of the Device, so those objects outlive a change to the registry. An endpoint leads on
// to its property store, its session manager or its topology. In most methods a forced failure is
// answered before the arguments are checked. The CoreAudio functions at the end change a device
// first and then post the matching event to the clients that registered through the enumerator.
const CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
const IID IID_IMMEndpoint = {0x1BE09788, 0x6894, 0x4089, {0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5}};
const IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
const IID IID_IMMNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
const IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
const PROPERTYKEY PKEY_AudioEndpoint_GUID = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 4};
const PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// Only VT_LPWSTR owns memory here, the one type GetValue below produces. The value is left empty
// afterwards, so clearing it a second time frees nothing.
HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    PropVariantInit(value);
    return S_OK;
}

namespace kivsim {
namespace detail {

// The endpoint's device topology (devicetopology.cpp); expects core().m to be held.
HRESULT createDeviceTopologyLocked(const GUID& device, void** object);

// A flow prefix of 17 characters and the 38-character GUID in lower case make an id of 55
// characters. GetDevice and the policy classes find a device by comparing this text exactly, so a
// change of form or case here changes which ids they accept.
std::wstring endpointIdOf(const DeviceInfo& info) {
    // 38 characters of a braced GUID plus the terminator.
    wchar_t guid[39];
    StringFromGUID2(info.guid, guid, 39);
    std::wstring id = info.flow == Flow::Render ? L"{0.0.0.00000000}." : L"{0.0.1.00000000}.";
    for (const wchar_t* c = guid; *c; ++c) id += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*c)));
    return id;
}

// The caller owns the result and frees it with CoTaskMemFree. The output is null on failure, and
// an empty text still yields an allocated buffer holding just the terminator.
HRESULT copyTaskText(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Room for the terminator too: three characters take 4 * sizeof(wchar_t) bytes.
    auto* buf = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!buf) return E_OUTOFMEMORY;
    for (size_t i = 0; i < text.size(); ++i) buf[i] = text[i];
    buf[text.size()] = 0;
    *out = buf;
    return S_OK;
}

namespace {

EDataFlow dataFlowOf(const Device& d) { return d.info.flow == Flow::Render ? eRender : eCapture; }

// Removal overrides the stored state, so an endpoint object that is still held reports
// DEVICE_STATE_NOTPRESENT whatever info.state says.
DWORD stateOf(const Device& d) { return d.removed ? DEVICE_STATE_NOTPRESENT : d.info.state; }

// Both parts must match, as different properties can share one fmtid.
bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

// The read-only store of an endpoint: its DirectSound GUID and friendly name.
class PropertyStore final : public IPropertyStore, public ComObjectBase {
public:
    explicit PropertyStore(std::shared_ptr<Device> device) : dev_(std::move(device)) {}

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        // A forced failure wins over E_POINTER, since the call object is asked before the argument
        // is looked at.
        CoreAudioCall call("IPropertyStore::GetCount", static_cast<IPropertyStore*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        *count = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        CoreAudioCall call("IPropertyStore::GetAt", static_cast<IPropertyStore*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!key) return E_POINTER;
        // The valid indexes are 0 and 1, in step with the count of 2 that GetCount reports.
        if (index > 1) return E_INVALIDARG;
        *key = index == 0 ? PKEY_AudioEndpoint_GUID : PKEY_Device_FriendlyName;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        // Emptied before anything can fail, so the caller may pass the value to PropVariantClear
        // after every outcome.
        if (value) PropVariantInit(value);
        CoreAudioCall call("IPropertyStore::GetValue", static_cast<IPropertyStore*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!value) return E_POINTER;
        std::wstring text;
        if (sameKey(key, PKEY_AudioEndpoint_GUID)) {
            wchar_t guid[39];
            StringFromGUID2(dev_->info.guid, guid, 39);
            text = guid;
        } else if (sameKey(key, PKEY_Device_FriendlyName)) {
            text = dev_->info.description;
        } else {
            // An unknown key is no error: the caller gets S_OK and an empty value, and has to look
            // at vt.
            return S_OK;
        }
        HRESULT hr = copyTaskText(text, &value->pwszVal);
        // The type is set only once the string exists. After a failed allocation the value stays
        // empty and there is nothing to free.
        if (SUCCEEDED(hr)) value->vt = VT_LPWSTR;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT&) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    const char* queryCallName() const override { return "IPropertyStore::QueryInterface"; }
    GUID faultDevice() const override { return dev_->info.guid; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IPropertyStore) return static_cast<IPropertyStore*>(this);
        return nullptr;
    }

    // Shared ownership keeps the device readable for as long as the store is held.
    std::shared_ptr<Device> dev_;
};

// One object behind two interfaces, which is why QueryInterface is written out here with a cast
// for each. Every hand-out makes a new Endpoint, so two pointers to the same device may differ;
// compare ids instead.
class Endpoint final : public IMMDevice, public IMMEndpoint, public ComObjectBase {
public:
    explicit Endpoint(std::shared_ptr<Device> device) : dev_(std::move(device)) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT forced;
        // The forced result is read only when this returns true; otherwise it has no value.
        if (queryInterfaceFault("IMMDevice::QueryInterface", static_cast<IMMDevice*>(this), dev_->info.guid, &forced))
            return forced;
        // IUnknown is always answered with the IMMDevice pointer. COM identity needs the same
        // address each time, whichever of the two interfaces was asked.
        if (iid == IID_IUnknown || iid == IID_IMMDevice)
            *object = static_cast<IMMDevice*>(this);
        else if (iid == IID_IMMEndpoint)
            *object = static_cast<IMMEndpoint*>(this);
        else
            return E_NOINTERFACE;
        // The pointer just stored carries a reference of its own, which the caller releases.
        addRef();
        return S_OK;
    }

    // The class context and the activation parameters are ignored. The checks run in the order
    // forced failure, null output, interface, device state, so an unsupported interface gives
    // E_NOINTERFACE even on a device that is no longer usable.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, void*, void** object) override {
        if (object) *object = nullptr;
        // Has to live until the function returns: the Locked creators below expect core().m to be
        // held.
        CoreAudioCall call("IMMDevice::Activate", static_cast<IMMDevice*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!object) return E_POINTER;
        if (iid == IID_IDeviceTopology) {
            if (!dev_->usable()) return AUDCLNT_E_DEVICE_INVALIDATED;
            return createDeviceTopologyLocked(dev_->info.guid, object);
        }
        if (iid != IID_IAudioSessionManager && iid != IID_IAudioSessionManager2) return E_NOINTERFACE;
        if (!dev_->usable()) return AUDCLNT_E_DEVICE_INVALIDATED;
        return createSessionManagerLocked(dev_, iid, object);
    }

    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (store) *store = nullptr;
        CoreAudioCall call("IMMDevice::OpenPropertyStore", static_cast<IMMDevice*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!store) return E_POINTER;
        // Exactly STGM_READ is accepted, in line with SetValue and Commit, which refuse every
        // write.
        if (access != STGM_READ) return STG_E_ACCESSDENIED;
        *store = new PropertyStore(dev_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (id) *id = nullptr;
        CoreAudioCall call("IMMDevice::GetId", static_cast<IMMDevice*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        // The null check on id happens inside copyTaskText, so E_POINTER still comes after a
        // forced failure.
        return copyTaskText(endpointIdOf(dev_->info), id);
    }

    // Works on a removed device as well and then reports DEVICE_STATE_NOTPRESENT, where Activate
    // would refuse.
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        CoreAudioCall call("IMMDevice::GetState", static_cast<IMMDevice*>(this), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!state) return E_POINTER;
        *state = stateOf(*dev_);
        return S_OK;
    }

    // Goes without a CoreAudioCall, unlike the other methods, so no failure can be forced on it.
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override {
        if (!flow) return E_POINTER;
        *flow = dataFlowOf(*dev_);
        return S_OK;
    }

private:
    std::shared_ptr<Device> dev_;
};

// Hands out a new endpoint object for the device.
HRESULT handOut(std::shared_ptr<Device> device, IMMDevice** out) {
    *out = new Endpoint(std::move(device));
    return S_OK;
}

// A snapshot of the devices that matched when it was made. Later additions and removals don't
// change the count or the indexes; an item removed since then still gives an endpoint, whose
// GetState tells the truth.
class Collection final : public IMMDeviceCollection, public ComObjectBase {
public:
    explicit Collection(std::vector<std::shared_ptr<Device>> devices) : devices_(std::move(devices)) {}

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        CoreAudioCall call("IMMDeviceCollection::GetCount", static_cast<IMMDeviceCollection*>(this), GUID_NULL);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(devices_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (device) *device = nullptr;
        // The device's GUID is needed for the forced failure before the index has been checked,
        // hence the bounds test here. An index out of range counts as GUID_NULL.
        const GUID g = index < devices_.size() ? devices_[index]->info.guid : GUID_NULL;
        CoreAudioCall call("IMMDeviceCollection::Item", static_cast<IMMDeviceCollection*>(this), g);
        if (call.failed) return call.hr;
        if (!device) return E_POINTER;
        if (index >= devices_.size()) return E_INVALIDARG;
        return handOut(devices_[index], device);
    }

private:
    const char* queryCallName() const override { return "IMMDeviceCollection::QueryInterface"; }
    GUID faultDevice() const override { return GUID_NULL; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IMMDeviceCollection) return static_cast<IMMDeviceCollection*>(this);
        return nullptr;
    }

    std::vector<std::shared_ptr<Device>> devices_;
};

// The change announced to clients as they register (GUID_NULL: none).
struct RegistrationChange {
    GUID device = GUID_NULL;
    DWORD state = 0;
};
// Callers hold core().m while they use the reference; reset and stateChangeOnRegistration assign
// through it.
RegistrationChange& registrationChangeLocked() {
    static RegistrationChange change;
    return change;
}

// Each interface method first checks the calling thread's apartment, before core().m is taken.
// Arguments are judged after that and after any forced failure.
class DeviceEnumerator final : public IMMDeviceEnumerator, public ComObjectBase {
public:
    KIVSIM_IUNKNOWN_METHODS

    // The apartment the enumerator was made in: an object of a
    // single-threaded apartment is called only on its own thread, one of the
    // multithreaded apartment never from a single-threaded one (unless
    // marshalled, which nothing here does).
    DeviceEnumerator() : creator_(std::this_thread::get_id()) {
        const ThreadRec* me = detail::self();
        // A thread that has no COM initialisation outstanding counts as not single-threaded,
        // whatever its comModel holds.
        singleThreaded_ = me->comCount > 0 && me->comModel == COINIT_APARTMENTTHREADED;
    }

    // When nothing matches, the caller still gets S_OK and a collection whose count is 0.
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (devices) *devices = nullptr;
        checkApartment("IMMDeviceEnumerator::EnumAudioEndpoints");
        CoreAudioCall call("IMMDeviceEnumerator::EnumAudioEndpoints", self(), GUID_NULL);
        if (call.failed) return call.hr;
        if (!devices) return E_POINTER;
        // The mask must have at least one bit set and none outside DEVICE_STATEMASK_ALL.
        if ((flow != eRender && flow != eCapture && flow != eAll) || stateMask == 0 ||
            (stateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return E_INVALIDARG;
        Registry& r = registryLocked();
        std::vector<std::shared_ptr<Device>> found;
        // The order list, not the map, fixes the sequence in which callers see the devices.
        for (const GUID& g : r.order) {
            const std::shared_ptr<Device>& d = r.devices[g];
            // States are flags. With a mask of DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED, a
            // removed device gives DEVICE_STATE_NOTPRESENT, shares no bit with the mask and is
            // left out.
            if ((flow == eAll || dataFlowOf(*d) == flow) && (stateOf(*d) & stateMask) != 0) found.push_back(d);
        }
        *devices = new Collection(std::move(found));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
        if (endpoint) *endpoint = nullptr;
        checkApartment("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
        ThreadRec* me = detail::self();
        // Locks by hand instead of through CoreAudioCall, because the device has to be resolved
        // under the lock before a forced failure can be looked up for it.
        std::lock_guard<std::mutex> l(core().m);
        if (!comReadyLocked(me)) return CO_E_NOTINITIALIZED;
        // Render roles may have defaults of their own; capture has one for every role.
        std::shared_ptr<Device> d;
        // A render request with a role out of range falls to the next branch. The device found
        // there serves only the lookup of a forced failure, as the argument check further down
        // rejects the role.
        if (flow == eRender && role >= eConsole && role < ERole_enum_count)
            d = roleDefaultRenderLocked(role);
        else if (flow == eRender || flow == eCapture)
            d = resolveDeviceLocked(nullptr, flow == eRender ? Flow::Render : Flow::Capture);
        HRESULT hr;
        if (faultLocked("IMMDeviceEnumerator::GetDefaultAudioEndpoint", self(), d ? d->info.guid : GUID_NULL, &hr))
            return hr;
        if (!endpoint) return E_POINTER;
        // eAll is refused here although EnumAudioEndpoints takes it: a default belongs to one
        // direction.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role >= ERole_enum_count) return E_INVALIDARG;
        if (!d || !d->usable()) return E_NOTFOUND;
        return handOut(std::move(d), endpoint);
    }

    // Looks through all registered ids for an exact match. The state plays no part, so a disabled
    // or removed device that is still registered is handed out too.
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (device) *device = nullptr;
        checkApartment("IMMDeviceEnumerator::GetDevice");
        ThreadRec* me = detail::self();
        std::lock_guard<std::mutex> l(core().m);
        if (!comReadyLocked(me)) return CO_E_NOTINITIALIZED;
        std::shared_ptr<Device> d;
        // A null id leaves the device empty; a failure forced for GUID_NULL can then still come
        // before E_POINTER.
        if (id) {
            Registry& r = registryLocked();
            for (const GUID& g : r.order)
                if (endpointIdOf(r.devices[g]->info) == id) d = r.devices[g];
        }
        HRESULT hr;
        if (faultLocked("IMMDeviceEnumerator::GetDevice", self(), d ? d->info.guid : GUID_NULL, &hr)) return hr;
        if (!id || !device) return E_POINTER;
        if (!d) return E_NOTFOUND;
        return handOut(std::move(d), device);
    }

    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        // Asked before the lock is taken and before anything is registered, so a refused call
        // leaves the client list as it was.
        if (refuseRegistrationInsideNotification(SinkKind::EndpointClient,
                                                 "IMMDeviceEnumerator::RegisterEndpointNotificationCallback"))
            return E_UNEXPECTED;
        // Declared outside the block because the delivery below needs them after the call object
        // has gone.
        std::shared_ptr<SinkRegistration> reg;
        std::wstring announcedId;
        DWORD announcedState = 0;
        {
            checkApartment("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
        CoreAudioCall call("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", self(), GUID_NULL);
            if (call.failed) return call.hr;
            if (!client) return E_POINTER;
            reg = registerSink(client, SinkKind::EndpointClient);
            // The list is not searched first: a client that registers twice is listed twice.
            endpointClientsLocked().push_back(reg);
            const RegistrationChange& change = registrationChangeLocked();
            // Nothing is announced when no change is set or when its device is unknown. The id is
            // copied here, while the device can still be looked up.
            if (std::shared_ptr<Device> d = change.device == GUID_NULL ? nullptr : findDeviceLocked(change.device)) {
                announcedId = endpointIdOf(d->info);
                announcedState = change.state;
            }
        }
        // A real endpoint id is never empty, so an empty text means there is nothing to announce.
        if (!announcedId.empty())
            deliverNow(reg, [client, announcedId, announcedState] {
                // The text is the lambda's own copy and stays valid throughout the callback.
                client->OnDeviceStateChanged(announcedId.c_str(), announcedState);
            });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        // Refused from inside the client's own callback and from inside an endpoint notification,
        // in both cases before the list is touched.
        if (refuseUnregisterInsideOwnCallback(client, "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback") ||
            refuseRegistrationInsideNotification(SinkKind::EndpointClient,
                                                 "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback"))
            return E_UNEXPECTED;
        std::shared_ptr<SinkRegistration> reg;
        {
            checkApartment("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
        CoreAudioCall call("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", self(), GUID_NULL);
            if (call.failed) return call.hr;
            if (!client) return E_POINTER;
            // Taken off the list first, so events posted from here on pass the client by.
            reg = takeSink(endpointClientsLocked(), client);
            if (!reg) return E_NOTFOUND;
        }
        // Runs after the block has ended the call object, with the registration held only by this
        // local pointer and whoever else shares it.
        retireSink(reg);
        return S_OK;
    }

private:
    // The address findInterface returns, which ties forced failures to this object. It hides
    // detail::self(), the calling thread's record, so that one needs its qualifier in this class.
    const void* self() const { return static_cast<const IMMDeviceEnumerator*>(this); }
    const char* queryCallName() const override { return "IMMDeviceEnumerator::QueryInterface"; }
    GUID faultDevice() const override { return GUID_NULL; }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IMMDeviceEnumerator) return static_cast<IMMDeviceEnumerator*>(this);
        return nullptr;
    }

private:
    // Reports a breach and returns nothing to its caller. An enumerator made on single-threaded
    // thread A is reported when thread B calls it. One made elsewhere is reported when the caller
    // is single-threaded, but not when the caller is multithreaded or has no COM initialised.
    void checkApartment(const char* call) const {
        const ThreadRec* me = detail::self();
        const bool callerSingleThreaded = me->comCount > 0 && me->comModel == COINIT_APARTMENTTHREADED;
        if (singleThreaded_ ? std::this_thread::get_id() != creator_ : callerSingleThreaded)
            reportCallbackRuleViolation(call, singleThreaded_ ? "on an enumerator of another thread's single-threaded apartment"
                                                               : "from a single-threaded apartment on an enumerator of the multithreaded one");
    }

    // Both are set in the constructor and not changed later, so checkApartment reads them without
    // the lock.
    std::thread::id creator_;
    bool singleThreaded_ = false;
};

HRESULT createEnumerator(IUnknown* outer, REFIID iid, void** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* e = new DeviceEnumerator();
    HRESULT hr = e->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the caller's reference keeps the
    // object alive; after a failed one this destroys it.
    e->Release();
    return hr;
}

// Core Audio is there from the start.
const struct RegisterOnLoad {
    // Runs during static initialisation, so tests need not call setAvailable before they create an
    // enumerator.
    RegisterOnLoad() { CoreAudio::setAvailable(true); }
} g_registerOnLoad;

}  // namespace
}  // namespace detail

using namespace detail;

// The inner block ends the lock before setAvailable runs.
void CoreAudio::reset() {
    {
        std::lock_guard<std::mutex> l(core().m);
        forgetSessionsLocked();
        registrationChangeLocked() = RegistrationChange();
    }
    setAvailable(true);
}

// Only records what to tell clients: the device's own state stays as it is. The record isn't used
// up, so each later registration hears it until reset or another call replaces it. GUID_NULL turns
// it off.
void CoreAudio::stateChangeOnRegistration(const GUID& device, DWORD state) {
    std::lock_guard<std::mutex> l(core().m);
    registrationChangeLocked() = RegistrationChange{device, state};
}

// Touches only the class registration; enumerators that already exist are left alone.
void CoreAudio::setAvailable(bool available) {
    if (available)
        ComClasses::add(CLSID_MMDeviceEnumerator, &createEnumerator);
    else
        ComClasses::remove(CLSID_MMDeviceEnumerator);
}

namespace {

void postEndpointEventLocked(const std::function<void(IMMNotificationClient*)>& fn) {
    // The function is copied into the lambda, as the caller's object may be gone by the time of
    // delivery. The downcast relies on the list holding IMMNotificationClient objects, which
    // registration puts there.
    postToAll(endpointClientsLocked(), [fn](IUnknown* sink) { fn(static_cast<IMMNotificationClient*>(sink)); });
}

}  // namespace

GUID CoreAudio::addEndpoint(const DeviceInfo& info) {
    const GUID g = Devices::add(info);
    std::lock_guard<std::mutex> l(core().m);
    // The lock was not held between the add and this point, so the device is looked up again. If
    // it has gone meanwhile, no event is posted but its GUID is still returned.
    std::shared_ptr<Device> d = findDeviceLocked(g);
    if (!d) return g;
    const std::wstring id = endpointIdOf(d->info);
    postEndpointEventLocked([id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
    return g;
}

bool CoreAudio::removeEndpoint(const GUID& device) {
    // The id is built from the registered device, so it has to be fetched before the removal.
    const std::wstring id = endpointId(device);
    if (!Devices::remove(device)) return false;
    std::lock_guard<std::mutex> l(core().m);
    postEndpointEventLocked([id](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
    return true;
}

bool CoreAudio::setEndpointState(const GUID& device, DWORD state) {
    if (!Devices::setState(device, state)) return false;
    // endpointId takes core().m itself and std::mutex is not recursive, so this must come before
    // the lock below.
    const std::wstring id = endpointId(device);
    std::lock_guard<std::mutex> l(core().m);
    // Captured by value: the event may be delivered after this function has returned.
    postEndpointEventLocked([id, state](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), state); });
    return true;
}

// Gives an empty text for an unknown device. It must not be called with core().m held.
std::wstring CoreAudio::endpointId(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    return d ? endpointIdOf(d->info) : std::wstring();
}

}  // namespace kivsim
