// The two policy configuration classes: they set a render endpoint as the
// default for a role and tell the endpoint clients.
#include "kivwin/policyconfig.h"

#include "comobj.h"
#include "coreaudio_internal.h"
#include "kivsim/com.h"
#include "kivsim/policyconfig.h"

// Lets a caller make a render endpoint the default for a role through either of two COM classes,
// which share one implementation and one state. A request is checked, recorded with its result,
// stored and then posted to the endpoint clients. The console default lives in the device registry
// and the other roles keep theirs here, both guarded by core().m. roleDefaultRenderLocked joins
// the two when the enumerator asks for a default.
const CLSID CLSID_PolicyConfigVista = {0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}};
const IID IID_IPolicyConfigVista = {0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};
const CLSID CLSID_PolicyConfig = {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
const IID IID_IPolicyConfig = {0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

namespace kivsim {
namespace detail {
namespace {

struct PolicyState {
    std::vector<PolicyCall> calls;
    // The own defaults of eMultimedia and eCommunications (GUID_NULL: the
    // console default).
    GUID roles[ERole_enum_count] = {GUID_NULL, GUID_NULL, GUID_NULL};
};

// Allocated once and never freed, so it stays usable while other static objects are destroyed.
PolicyState& policyLocked() {
    static auto* s = new PolicyState();
    return *s;
}

// Expects core().m to be held.
HRESULT setDefaultLocked(PolicyForm form, LPCWSTR id, ERole role) {
    // Stays empty when no id matches exactly; the checks below turn that into E_NOTFOUND.
    std::shared_ptr<Device> target;
    if (id) {
        Registry& r = registryLocked();
        for (const GUID& g : r.order)
            if (endpointIdOf(r.devices[g]->info) == id) target = r.devices[g];
    }
    const char* name =
        form == PolicyForm::Vista ? "IPolicyConfigVista::SetDefaultEndpoint" : "IPolicyConfig::SetDefaultEndpoint";
    HRESULT hr = S_OK;
    bool faulted = faultLocked(name, nullptr, target ? target->info.guid : GUID_NULL, &hr);
    if (!faulted) {
        // The order decides which error is seen: null id, then role, then unknown or removed
        // device, then a capture or unusable one.
        if (!id)
            hr = E_POINTER;
        else if (role < eConsole || role >= ERole_enum_count)
            hr = E_INVALIDARG;
        else if (!target || target->removed)
            hr = E_NOTFOUND;
        else if (target->info.flow != Flow::Render || !target->usable())
            hr = E_INVALIDARG;
    }
    PolicyState& s = policyLocked();
    // Recorded before the early return, so calls() lists refused requests too, each with its
    // result.
    s.calls.push_back(PolicyCall{form, id ? std::wstring(id) : std::wstring(), role, hr});
    if (FAILED(hr)) return hr;
    // The console default is the one resolveDeviceLocked falls back on, so setting it also moves
    // every role that has no default of its own.
    if (role == eConsole)
        registryLocked().defaults[static_cast<int>(Flow::Render)] = target->info.guid;
    else
        s.roles[role] = target->info.guid;
    // The caller's string need not outlive this call, while the event may be delivered later.
    const std::wstring text(id);
    postToAll(endpointClientsLocked(), [text, role](IUnknown* sink) {
        static_cast<IMMNotificationClient*>(sink)->OnDefaultDeviceChanged(eRender, role, text.c_str());
    });
    return hr;
}

// Only SetDefaultEndpoint does any work; the placeholders answer E_NOTIMPL.
template <class Interface, PolicyForm Form>
class PolicyObject : public Interface, public ComObjectBase {
public:
    KIVSIM_IUNKNOWN_METHODS
    HRESULT STDMETHODCALLTYPE Unused1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused2() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) override {
        std::lock_guard<std::mutex> l(core().m);
        return setDefaultLocked(Form, id, role);
    }

protected:
    void* findInterface(REFIID riid) {
        if (riid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<Interface*>(this));
        // Form fixes the accepted interface at compile time, so neither class answers to the
        // other's IID.
        if (riid == (Form == PolicyForm::Vista ? IID_IPolicyConfigVista : IID_IPolicyConfig))
            return static_cast<Interface*>(this);
        return nullptr;
    }
};

class PolicyVista final : public PolicyObject<IPolicyConfigVista, PolicyForm::Vista> {};

class PolicyWin7 final : public PolicyObject<IPolicyConfig, PolicyForm::Windows7> {
public:
    HRESULT STDMETHODCALLTYPE Unused10() override { return E_NOTIMPL; }
};

template <class Object>
HRESULT createPolicy(IUnknown* outer, REFIID iid, void** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new Object();
    HRESULT hr = p->QueryInterface(iid, object);
    p->Release();
    return hr;
}

const struct RegisterOnLoad {
    RegisterOnLoad() { PolicyConfig::setAvailable(true); }
} g_registerOnLoad;

}  // namespace

// A role's own default counts only while its device is usable. If eCommunications points to a
// device that gets unplugged, the console default stands in; the entry is kept, so the device
// takes the role again once it is usable.
std::shared_ptr<Device> roleDefaultRenderLocked(ERole role) {
    if (role > eConsole && role < ERole_enum_count) {
        std::shared_ptr<Device> own = findDeviceLocked(policyLocked().roles[role]);
        if (own && own->usable()) return own;
    }
    return resolveDeviceLocked(nullptr, Flow::Render);
}

}  // namespace detail

using namespace detail;

void PolicyConfig::reset() {
    {
        std::lock_guard<std::mutex> l(core().m);
        // Clears the recorded calls and the role defaults. The console default is in the registry
        // and is not touched here.
        policyLocked() = PolicyState();
    }
    setAvailable(true);
}

void PolicyConfig::setAvailable(bool available) {
    if (available) {
        ComClasses::add(CLSID_PolicyConfigVista, &createPolicy<PolicyVista>);
        ComClasses::add(CLSID_PolicyConfig, &createPolicy<PolicyWin7>);
    } else {
        ComClasses::remove(CLSID_PolicyConfigVista);
        ComClasses::remove(CLSID_PolicyConfig);
    }
}

std::vector<PolicyCall> PolicyConfig::calls() {
    std::lock_guard<std::mutex> l(core().m);
    return policyLocked().calls;
}

// Gives GUID_NULL when no render device can be resolved.
GUID PolicyConfig::defaultRender(ERole role) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = roleDefaultRenderLocked(role);
    return d ? d->info.guid : GUID_NULL;
}

}  // namespace kivsim
