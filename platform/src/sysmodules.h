// System modules that the layer itself provides (dsound.dll).
#pragma once

#include "kivwin/types.h"

namespace kivsim {
namespace detail {

// True when `name` is a system module of the layer: *module is then its
// handle, or null with the thread's last error set when it cannot be loaded.
bool loadSystemModule(LPCWSTR name, HMODULE* module);

}  // namespace detail
}  // namespace kivsim
