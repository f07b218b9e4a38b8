// The host's object broker: classes are registered under a broker name
// ("module.dll@Namespace.Class") and objects are obtained by that name, the
// named module being loaded on demand.
//
// The broker object itself belongs to the host (Framework::GetObjBase()); the
// operations below are inline so that every module carries its own copy of
// them and works on the host's tables directly.
//
// Locking: the broker mutex is held only for a table operation. It is never
// held while a module loads, while the load-failure message is shown or while
// a creator or destroyer runs, so a creator may itself use the broker.
#pragma once

#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kivhost/Export.h"
#include "kivwin/libloader.h"

namespace Framework {

class ObjBase;

// Makes one instance and returns it as an untyped pointer to its broker interface.
using ClassCreator = std::function<void*()>;
// Destroys an instance made by the matching creator.
using ClassDestroyer = std::function<void(void*)>;
// Keeps a class registered while any copy of it lives.
using RegistrationToken = std::shared_ptr<void>;

// The process-wide broker; never empty, outlives every module's static destructors.
KIVHOST_API std::shared_ptr<ObjBase> GetObjBase();
// Whether the host is shutting down (releasing a token then keeps its class registered).
KIVHOST_API bool IsAboutToTerminate();
// Host and test control.
KIVHOST_API void SetAboutToTerminate(bool terminating);

// The message box of a module that could not be loaded.
inline void showLoadFailure(const std::wstring& moduleName, DWORD code);

class ObjBase {
public:
    struct ClassInfo {
        ClassCreator creator;
        ClassDestroyer destroyer;
    };

    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<ClassInfo>> factories;
    std::map<std::wstring, std::weak_ptr<void>> instances;

    // Registers (or re-registers) a class. Both functions must be set; a
    // registration with an empty one is refused with an empty token.
    RegistrationToken registerClass(const std::wstring& name, ClassCreator creator, ClassDestroyer destroyer);

    // Erases the class's factory entry; instances already made are not affected.
    void unregisterClass(const std::wstring& name);

    // The class's factory, loading the module named before the first "@" when
    // the class is not registered yet. Empty when it cannot be found.
    std::shared_ptr<ClassInfo> findFactory(const std::wstring& name);

    // The live instance of the name, or a new one; empty when the class cannot
    // be found. T must be the interface the class's creator hands out.
    template <class T>
    std::shared_ptr<T> getObject(const std::wstring& name);

private:
    struct TokenDeleter {
        ObjBase* broker;
        std::wstring name;
        void operator()(void*) const {
            if (IsAboutToTerminate()) return;
            broker->unregisterClass(name);
        }
    };

    struct InstanceDeleter {
        ObjBase* broker;
        std::shared_ptr<ClassInfo> info;
        std::wstring name;
        void operator()(void* instance) const {
            {
                std::lock_guard<std::mutex> lock(broker->mutex);
                broker->instances.erase(name);
            }
            if (instance) info->destroyer(instance);
        }
    };

    template <class T>
    struct TypedInstanceDeleter {
        InstanceDeleter deleter;
        void operator()(T* instance) const { deleter(static_cast<void*>(instance)); }
    };
};

inline RegistrationToken ObjBase::registerClass(const std::wstring& name, ClassCreator creator,
                                                ClassDestroyer destroyer) {
    if (!creator || !destroyer) return RegistrationToken();
    auto info = std::make_shared<ClassInfo>();
    info->creator = std::move(creator);
    info->destroyer = std::move(destroyer);
    // The token is made before the mutex is taken: when making it fails, its
    // deleter (which unregisters and so takes the mutex) runs with no lock held.
    // The name then ends up without a factory, as after a registration that was
    // undone.
    RegistrationToken token(reinterpret_cast<void*>(static_cast<uintptr_t>(1)), TokenDeleter{this, name});
    {
        std::lock_guard<std::mutex> lock(mutex);
        factories[name] = std::move(info);
    }
    return token;
}

inline void ObjBase::unregisterClass(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex);
    factories.erase(name);
}

inline std::shared_ptr<ObjBase::ClassInfo> ObjBase::findFactory(const std::wstring& name) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = factories.find(name);
        if (it != factories.end()) return it->second;
    }
    std::wstring::size_type at = name.find(L'@');
    if (at == std::wstring::npos) return nullptr;
    std::wstring moduleName = name.substr(0, at);
    // No lock while loading: the module's static initialisers register their
    // classes and take the mutex themselves. The module is never unloaded.
    HMODULE module = LoadLibraryW(moduleName.c_str());
    if (!module) {
        DWORD code = GetLastError();
        showLoadFailure(moduleName, code);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = factories.find(name);
    if (it != factories.end()) return it->second;
    return nullptr;
}

template <class T>
std::shared_ptr<T> ObjBase::getObject(const std::wstring& name) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = instances.find(name);
        if (it != instances.end()) {
            if (std::shared_ptr<void> live = it->second.lock())
                return std::shared_ptr<T>(live, static_cast<T*>(live.get()));
        }
    }
    std::shared_ptr<ClassInfo> info = findFactory(std::wstring(name));
    if (!info) return nullptr;
    TypedInstanceDeleter<T> deleter{InstanceDeleter{this, info, name}};
    T* instance = static_cast<T*>(info->creator());
    // A creator that could not make its instance: nothing to hand out or keep.
    if (!instance) return nullptr;
    // When the shared reference cannot be made, the deleter runs on the
    // instance at once and the error propagates.
    std::shared_ptr<T> object(instance, std::move(deleter));
    {
        std::lock_guard<std::mutex> lock(mutex);
        instances[name] = std::shared_ptr<void>(object, static_cast<void*>(object.get()));
    }
    return object;
}

namespace detail {

// Formats into a fixed buffer of `capacity` wide characters, keeping what fits
// (always terminated, never written beyond the buffer).
inline void boundedFormat(wchar_t* buffer, size_t capacity, const wchar_t* format, const std::wstring& a,
                          const std::wstring* textB, long number) {
    if (capacity == 0) return;
    std::wstring out(capacity, L'\0');
    for (;;) {
        int n = textB ? std::swprintf(&out[0], out.size(), format, a.c_str(), textB->c_str())
                      : std::swprintf(&out[0], out.size(), format, a.c_str(), number);
        if (n >= 0 && static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            break;
        }
        if (out.size() > (1u << 20)) {
            out.clear();
            break;
        }
        out.assign(out.size() * 2, L'\0');
    }
    size_t count = out.size() < capacity - 1 ? out.size() : capacity - 1;
    std::wmemcpy(buffer, out.data(), count);
    buffer[count] = L'\0';
}

}  // namespace detail

inline void showLoadFailure(const std::wstring& moduleName, DWORD code) {
    wchar_t* systemText = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, code, 0, reinterpret_cast<LPWSTR>(&systemText), 0, nullptr);
    wchar_t text[256] = {};
    if (length != 0 && systemText) {
        std::wstring system(systemText);
        detail::boundedFormat(text, 256,
                              L"Tolvek could not load %ls.\nError: %ls\nPlease try again later or reinstall the product",
                              moduleName, &system, 0);
        LocalFree(systemText);
    } else {
        if (systemText) LocalFree(systemText);
        detail::boundedFormat(text, 256,
                              L"Tolvek could not load %ls (Error code: %ld).\nPlease try again later or reinstall the product",
                              moduleName, nullptr, static_cast<long>(static_cast<int32_t>(code)));
    }
    MessageBoxW(nullptr, text, L"ERROR", MB_OK);
}

}  // namespace Framework
