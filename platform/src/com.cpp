// COM initialisation, class registry, task memory and GUID text.
#include "kivwin/com.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "comobj.h"
#include "core.h"
#include "faults_internal.h"
#include "kivsim/com.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace kivsim {
namespace detail {

std::atomic<int64_t>& liveComObjects() {
    static std::atomic<int64_t>* n = new std::atomic<int64_t>(0);
    return *n;
}

namespace {

std::map<GUID, ClassFactoryFn>& classes() {
    static auto* m = new std::map<GUID, ClassFactoryFn>();
    return *m;
}

std::atomic<int64_t> g_taskBlocks{0};
std::atomic<uint64_t> g_unbalancedUninitialisations{0};

int hexValue(WCHAR c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false if any is not hex.
bool readHex(LPCOLESTR text, size_t pos, int digits, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = hexValue(text[pos + static_cast<size_t>(i)]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(h);
    }
    *out = v;
    return true;
}

bool parseGuid(LPCOLESTR t, GUID* g) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    size_t len = 0;
    while (t[len] && len < 40) ++len;
    if (len != 38 || t[0] != L'{' || t[37] != L'}' || t[9] != L'-' || t[14] != L'-' || t[19] != L'-' ||
        t[24] != L'-')
        return false;
    uint64_t v;
    GUID r;
    if (!readHex(t, 1, 8, &v)) return false;
    r.Data1 = static_cast<uint32_t>(v);
    if (!readHex(t, 10, 4, &v)) return false;
    r.Data2 = static_cast<uint16_t>(v);
    if (!readHex(t, 15, 4, &v)) return false;
    r.Data3 = static_cast<uint16_t>(v);
    const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(t, bytePos[i], 2, &v)) return false;
        r.Data4[i] = static_cast<uint8_t>(v);
    }
    *g = r;
    return true;
}

}  // namespace
}  // namespace detail

using namespace detail;

void ComClasses::add(REFCLSID clsid, ClassFactoryFn factory) {
    std::lock_guard<std::mutex> l(core().m);
    classes()[clsid] = std::move(factory);
}

void ComClasses::remove(REFCLSID clsid) {
    std::lock_guard<std::mutex> l(core().m);
    classes().erase(clsid);
}

ComThreadState Com::threadState() {
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    ComThreadState s;
    s.count = me->comCount;
    s.model = me->comModel;
    return s;
}

uint64_t Com::threadsEndedInitialised() {
    std::lock_guard<std::mutex> l(core().m);
    return core().comThreadsEndedInitialised;
}

uint64_t Com::unbalancedUninitialisations() { return g_unbalancedUninitialisations.load(); }

int64_t Com::liveObjects() { return liveComObjects().load(); }

int64_t Com::liveTaskMemBlocks() { return g_taskBlocks.load(); }

}  // namespace kivsim

using namespace kivsim::detail;

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD coInit) {
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    HRESULT forced;
    if (faultLocked("CoInitializeEx", nullptr, GUID_NULL, &forced)) return forced;
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (me->comCount > 0) {
        if (me->comModel != model) return RPC_E_CHANGED_MODE;
        ++me->comCount;
        return S_FALSE;
    }
    me->comCount = 1;
    me->comModel = model;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    if (me->comCount > 0) {
        --me->comCount;
        return;
    }
    // Windows ignores it, but the caller's count is off: say so.
    ++g_unbalancedUninitialisations;
    std::fprintf(stderr, "kivsim: CoUninitialize on a thread without COM (unbalanced)\n");
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ThreadRec* me = self();
    kivsim::ClassFactoryFn factory;
    {
        std::lock_guard<std::mutex> l(core().m);
        if (me->comCount == 0) return CO_E_NOTINITIALIZED;
        HRESULT forced;
        if (faultLocked("CoCreateInstance", nullptr, GUID_NULL, &forced)) return forced;
        auto it = classes().find(clsid);
        if (it == classes().end()) return REGDB_E_CLASSNOTREG;
        factory = it->second;
    }
    return factory(outer, riid, object);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) ++g_taskBlocks;
    return p;
}

void WINAPI CoTaskMemFree(LPVOID block) {
    if (!block) return;
    --g_taskBlocks;
    std::free(block);
}

int WINAPI StringFromGUID2(REFGUID g, LPOLESTR text, int capacity) {
    if (!text || capacity < 39) return 0;
    static const wchar_t* hex = L"0123456789ABCDEF";
    size_t i = 0;
    auto put = [&](uint64_t v, int digits) {
        for (int d = digits - 1; d >= 0; --d) text[i++] = hex[(v >> (4 * d)) & 0xF];
    };
    text[i++] = L'{';
    put(g.Data1, 8);
    text[i++] = L'-';
    put(g.Data2, 4);
    text[i++] = L'-';
    put(g.Data3, 4);
    text[i++] = L'-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    text[i++] = L'-';
    for (int b = 2; b < 8; ++b) put(g.Data4[b], 2);
    text[i++] = L'}';
    text[i++] = 0;
    return static_cast<int>(i);
}

HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    auto* buf = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!buf) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, buf, 39);
    *text = buf;
    return S_OK;
}

HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!text || !clsid) return E_INVALIDARG;
    return parseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR text, IID* iid) { return CLSIDFromString(text, iid); }

}  // extern "C"
