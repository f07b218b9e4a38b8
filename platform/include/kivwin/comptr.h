// A holder of one COM interface reference, shaped like the usual CComPtr.
// Included by kivwin/com.h after IUnknown and the result codes are declared.
#pragma once

// Holds one reference to a COM interface.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T* p) : p_(p) {  // NOLINT: takes a new reference like the usual holder
        if (p_) p_->AddRef();
    }
    CComPtr(const CComPtr& o) : CComPtr(o.p_) {}
    CComPtr(CComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* p) {
        if (p) p->AddRef();
        Release();
        p_ = p;
        return *this;
    }
    CComPtr& operator=(const CComPtr& o) { return *this = o.p_; }
    CComPtr& operator=(CComPtr&& o) noexcept {
        if (this != &o) {
            Release();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }

    void Release() {
        T* p = p_;
        p_ = nullptr;
        if (p) p->Release();
    }
    // Takes over a reference without adding one.
    void Attach(T* p) {
        Release();
        p_ = p;
    }
    // Gives up the reference without releasing it.
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    HRESULT CopyTo(T** out) const {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(REFIID iid, Q** out) const {
        if (!out) return E_POINTER;
        if (!p_) return E_POINTER;
        return p_->QueryInterface(iid, reinterpret_cast<void**>(out));
    }

    T* get() const { return p_; }
    operator T*() const { return p_; }
    T* operator->() const { return p_; }
    // Address for an out parameter; the holder must be empty.
    T** operator&() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};
