// Code that the host or the system calls into the module (a broker creator, a
// COM callback) runs its body through noEscape: no exception leaves the
// module, where it would end the host or unwind through a system DLL that
// knows nothing of C++. A caught exception is logged with where it was caught
// ("exception_caught|in=...") and the call gives its failure answer.
#pragma once

#include <exception>
#include <utility>

#include "kivhost/Logger.h"

namespace KivVoice {

inline void logCaughtException(const wchar_t* tag, const char* where, const char* what) noexcept {
    try {
        Logger::LogW(3, tag, L"exception_caught|in=%S, what=%S", where, what);
    } catch (...) {
    }
}

// Runs body(); true when it returned, false (logged) when it threw.
template <class Body>
bool noEscape(const wchar_t* tag, const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        logCaughtException(tag, where, e.what());
    } catch (...) {
        logCaughtException(tag, where, "unknown exception");
    }
    return false;
}

}  // namespace KivVoice
