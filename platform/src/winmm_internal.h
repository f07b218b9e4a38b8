// What the DirectSound private property set needs of winmm's wave devices.
#pragma once

#include <memory>
#include <string>

#include "vdevices.h"

namespace kivsim {
namespace detail {

// Both expect core().m to be held.
// The wave number of an active device of the flow; -1 when it has none.
int waveNumberLocked(const Device& device);
// The first active device of the flow whose wave product name is `name`.
std::shared_ptr<Device> deviceByProductNameLocked(Flow flow, const std::wstring& name);

}  // namespace detail
}  // namespace kivsim
