// Base of the layer's COM objects: a thread-safe reference count, a table of
// interfaces for QueryInterface and a count of live objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "kivwin/com.h"

namespace kivsim {
namespace detail {

std::atomic<int64_t>& liveComObjects();

class ComObjectBase {
public:
    ComObjectBase() { ++liveComObjects(); }
    virtual ~ComObjectBase() { --liveComObjects(); }
    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;

    ULONG addRef() { return static_cast<ULONG>(++refs_); }
    ULONG release() {
        long left = --refs_;
        if (left == 0) {
            lastRelease();
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    long refs() const { return refs_.load(); }

protected:
    // The fault point of QueryInterface (see KIVSIM_IUNKNOWN_METHODS).
    virtual const char* queryCallName() const { return "IUnknown::QueryInterface"; }
    virtual GUID faultDevice() const { return GUID_NULL; }

    // Runs once the count reaches zero, before the object is deleted.
    virtual void lastRelease() {}

private:
    std::atomic<long> refs_{1};
};

// Tells whether a fault rule makes a QueryInterface call on `object` fail
// (takes core().m; faults.cpp).
bool queryInterfaceFault(const char* call, const void* object, const GUID& device, HRESULT* result);

// Implements IUnknown for an object whose primary interface is I. A
// QueryInterface call is a fault point: "IUnknown::QueryInterface" on the
// object's primary interface pointer unless the class names its own call and
// device with queryCallName() and faultDevice(). queryNoFault() serves the
// layer's own creation paths, which may hold core().m.
#define KIVSIM_IUNKNOWN_METHODS                                                              \
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }                          \
    ULONG STDMETHODCALLTYPE Release() override { return release(); }                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {          \
        if (!object) return E_POINTER;                                                       \
        HRESULT forced;                                                                      \
        if (::kivsim::detail::queryInterfaceFault(queryCallName(), findInterface(IID_IUnknown), \
                                                  faultDevice(), &forced)) {                \
            *object = nullptr;                                                               \
            return forced;                                                                   \
        }                                                                                    \
        return queryNoFault(riid, object);                                                   \
    }                                                                                        \
    HRESULT queryNoFault(REFIID riid, void** object) {                                       \
        if (!object) return E_POINTER;                                                       \
        void* p = findInterface(riid);                                                       \
        if (!p) {                                                                            \
            *object = nullptr;                                                               \
            return E_NOINTERFACE;                                                            \
        }                                                                                    \
        addRef();                                                                            \
        *object = p;                                                                         \
        return S_OK;                                                                         \
    }

}  // namespace detail
}  // namespace kivsim
