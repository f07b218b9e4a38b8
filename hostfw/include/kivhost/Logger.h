// The host's logger: a level, a tag and a printf-style format.
// Levels used by the module: 0 trace, 1 state changes and successes, 3 failures.
// Formats follow the host's convention and the logger translates them: "%s"
// in a wide format takes a wide string and "%S" a narrow one; "%ws" takes a
// wide string in either kind of format; "%I64d" is a 64-bit integer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kivhost/Export.h"

namespace Logger {

KIVHOST_API void LogA(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
KIVHOST_API void LogW(int level, const wchar_t* tag, const wchar_t* format, ...);

// ---- control API for hosts and tests -------------------------------------

struct Line {
    int level;
    std::string tag;   // UTF-8
    std::string text;  // UTF-8, formatted, without a trailing newline
    bool wide;         // written through LogW
};

// Lines at or above the threshold go to stderr (default 3; env KIV_LOG_LEVEL).
KIVHOST_API void SetStderrThreshold(int level);

// Every line, whatever its level, is also handed to the sink while one is set.
KIVHOST_API void SetSink(std::function<void(const Line&)> sink);

// Test helper: records every line written while it lives.
class KIVHOST_API Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Whether any line's text contains the fragment (optionally with that tag).
    bool contains(const std::string& fragment) const;
    bool contains(const std::string& tag, const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    void clear();
    void append(const Line& line);  // used by the logger

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Logger
