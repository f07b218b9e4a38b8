// Control API of module loading and of the message box (hosts, tests, tools).
//
// Module directory, in this order of precedence:
//   1. the environment variable KIV_MODULE_DIR, when set and not empty;
//   2. the directory a host set with Modules::setDirectory;
//   3. the directory that holds libkivplatform.so.
// LoadLibraryW(L"name.dll") loads <directory>/libname.so.
//
// Message boxes never block: each MessageBoxW call is recorded here (and
// written to stderr) and answered with IDOK.
#pragma once

#include <string>
#include <vector>

#include "kivwin/types.h"

namespace kivsim {

struct MessageBoxRecord {
    std::wstring text;
    std::wstring caption;
    UINT type = 0;
    bool hasOwner = false;
};

class KIVWIN_API Modules {
public:
    // Sets the host's module directory (an empty text clears it).
    static void setDirectory(const std::string& directory);
    // The directory LoadLibraryW uses now.
    static std::string directory();
    // The file a module name maps to, or empty when the name is not a plain
    // module file name.
    static std::string pathFor(const std::wstring& moduleName);

    // Message boxes shown so far (oldest first), and forgetting them.
    static std::vector<MessageBoxRecord> messageBoxes();
    static void clearMessageBoxes();

    // What kivwin::processTerminating() answers (false until set).
    static void setProcessTerminating(bool terminating);
};

}  // namespace kivsim
