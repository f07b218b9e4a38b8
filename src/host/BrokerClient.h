// Lookups of objects through the host's broker.
#pragma once

#include <memory>
#include <string>

#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"

namespace KivVoice {

// The live object of a broker name, or a new one; empty when the class cannot
// be found or its module cannot be loaded. T must be the interface the class
// is registered with.
template <class T>
std::shared_ptr<T> getObject(const std::wstring& name) {
    return Framework::GetObjBase()->getObject<T>(name);
}

// The host's configuration service (empty when it cannot be found or loaded).
std::shared_ptr<Config::IKivConfig> getConfigService();

}  // namespace KivVoice
