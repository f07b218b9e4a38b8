// How the module registers a broker class at load time.
//
//   const Framework::RegistrationToken s_fooToken =
//       KivVoice::registerClassAtLoad<KivVoice::Foo, KivVoice::IFoo>(KivVoice::BrokerName::Foo);
//
// The token lives in a static of the loading module; its release when the
// module unloads unregisters the class (unless the host is terminating).
//
// Every registered class must give each of its fields an explicit initialiser
// (in the constructor or at the declaration): `new Class()` zeroes only
// classes without a user-written constructor.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "host/NoEscape.h"
#include "kivhost/ObjBase.h"

namespace KivVoice {

// The one destroyer body: deletes through the broker interface's virtual
// destructor; a null pointer is ignored.
template <class Interface>
struct InterfaceDestroyer {
    static_assert(std::has_virtual_destructor<Interface>::value, "broker interfaces need a virtual destructor");
    void operator()(void* instance) const { delete static_cast<Interface*>(instance); }
};

// Makes one value-initialised instance and hands it out as an untyped pointer
// to its broker interface. A constructor that throws (no memory, no thread)
// gives null and a log line: the exception never reaches the host's broker.
template <class Class, class Interface>
struct ValueInitialisingCreator {
    static_assert(std::is_base_of<Interface, Class>::value, "the class must implement its broker interface");
    void* operator()() const noexcept {
        Interface* instance = nullptr;
        noEscape(L"KivVoice", "create_instance", [&] { instance = new Class(); });
        return static_cast<void*>(instance);
    }
};

template <class Class, class Interface>
Framework::RegistrationToken registerClassAtLoad(const wchar_t* name) {
    Framework::ClassDestroyer destroyer = InterfaceDestroyer<Interface>();
    Framework::ClassCreator creator = ValueInitialisingCreator<Class, Interface>();
    std::wstring brokerName(name);
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    return broker->registerClass(brokerName, std::move(creator), std::move(destroyer));
}

}  // namespace KivVoice
