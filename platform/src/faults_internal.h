// Fault points of the platform layer.
#pragma once

#include "kivwin/types.h"

namespace kivsim {
namespace detail {

// Counts the call and reports whether a rule makes it fail; expects core().m
// to be held. nullObject (if given) tells a creation call to hand out nothing.
bool faultLocked(const char* call, const void* object, const GUID& device, HRESULT* result,
                 bool* nullObject = nullptr);

}  // namespace detail
}  // namespace kivsim
