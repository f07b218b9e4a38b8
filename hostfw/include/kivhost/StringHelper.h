#pragma once

#include <string>

#include "kivhost/Export.h"

namespace StringHelper {
// UTF-8 <-> wide (UTF-32 on this platform). Invalid sequences become U+FFFD.
KIVHOST_API std::wstring UTF8toW(const std::string& text);
KIVHOST_API std::string WtoUTF8(const std::wstring& text);
}  // namespace StringHelper
