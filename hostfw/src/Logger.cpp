#include "kivhost/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "kivhost/StringHelper.h"

namespace Logger {
namespace {

struct State {
    std::mutex mutex;
    int threshold = 3;
    std::function<void(const Line&)> sink;
    std::vector<Capture*> captures;
    State() {
        if (const char* env = std::getenv("KIV_LOG_LEVEL")) threshold = std::atoi(env);
    }
};

State& state() {
    static State* s = new State();  // never destroyed: static destructors may still log
    return *s;
}

// Host formats follow the Windows conventions; glibc's printf family differs:
//  - in a wide format "%s" and "%c" take wide arguments and "%S"/"%C" narrow
//    ones (glibc: the opposite), so those are swapped;
//  - the length prefix "w" ("%ws") means a wide argument in either kind of
//    format (glibc: "l");
//  - "I64" and "I32" are sizes ("ll" and none), "I" alone is the pointer size.
template <class Char>
std::basic_string<Char> translateFormat(const Char* format, bool wide) {
    auto in = [](Char c, const char* set) {
        for (; *set; ++set)
            if (c == static_cast<Char>(*set)) return true;
        return false;
    };
    std::basic_string<Char> out;
    for (const Char* p = format; *p; ++p) {
        out.push_back(*p);
        if (*p != static_cast<Char>('%')) continue;
        ++p;
        if (!*p) break;
        if (*p == static_cast<Char>('%')) { out.push_back(*p); continue; }
        while (*p && in(*p, "-+ #0123456789.*")) out.push_back(*p++);
        bool hasLength = false;
        for (;;) {
            if (!*p) break;
            if (*p == static_cast<Char>('w')) {
                out.push_back(static_cast<Char>('l'));
                ++p;
                hasLength = true;
            } else if (*p == static_cast<Char>('I')) {
                if (p[1] == static_cast<Char>('6') && p[2] == static_cast<Char>('4')) {
                    out.push_back(static_cast<Char>('l'));
                    out.push_back(static_cast<Char>('l'));
                    p += 3;
                } else if (p[1] == static_cast<Char>('3') && p[2] == static_cast<Char>('2')) {
                    p += 3;
                } else {
                    out.push_back(static_cast<Char>('z'));
                    ++p;
                }
                hasLength = true;
            } else if (in(*p, "hlLqjzt")) {
                out.push_back(*p++);
                hasLength = true;
            } else {
                break;
            }
        }
        if (!*p) break;
        if (wide && !hasLength && (*p == static_cast<Char>('s') || *p == static_cast<Char>('c'))) {
            out.push_back(static_cast<Char>('l'));
            out.push_back(*p);
        } else if (wide && !hasLength && (*p == static_cast<Char>('S') || *p == static_cast<Char>('C'))) {
            out.push_back(static_cast<Char>('h'));
            out.push_back(*p == static_cast<Char>('S') ? static_cast<Char>('s') : static_cast<Char>('c'));
        } else if (!wide && !hasLength && (*p == static_cast<Char>('S') || *p == static_cast<Char>('C'))) {
            out.push_back(static_cast<Char>('l'));
            out.push_back(*p == static_cast<Char>('S') ? static_cast<Char>('s') : static_cast<Char>('c'));
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

void emit(Line line) {
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r')) line.text.pop_back();
    State& s = state();
    std::function<void(const Line&)> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Capture* c : s.captures) c->append(line);
        sink = s.sink;
        if (line.level >= s.threshold) {
            std::fprintf(stderr, "[%d] %s: %s\n", line.level, line.tag.c_str(), line.text.c_str());
        }
    }
    if (sink) sink(line);
}

}  // namespace

void LogA(int level, const char* tag, const char* format, ...) {
    if (!format) return;
    const std::string fmt = translateFormat(format, false);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt.c_str(), copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), fmt.c_str(), args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    emit(Line{level, tag ? tag : "", text, false});
}

void LogW(int level, const wchar_t* tag, const wchar_t* format, ...) {
    if (!format) return;
    std::wstring fmt = translateFormat(format, true);
    std::wstring buf(256, L'\0');
    for (;;) {
        va_list args;
        va_start(args, format);
        int n = std::vswprintf(&buf[0], buf.size(), fmt.c_str(), args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        if (buf.size() > (1u << 20)) {  // a format that never fits (or bad text): keep what fits
            buf = fmt;
            break;
        }
        buf.assign(buf.size() * 4, L'\0');
    }
    emit(Line{level, tag ? StringHelper::WtoUTF8(tag) : std::string(), StringHelper::WtoUTF8(buf), true});
}

void SetStderrThreshold(int level) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().threshold = level;
}

void SetSink(std::function<void(const Line&)> sink) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sink = std::move(sink);
}

struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

Capture::Capture() : impl_(new Impl) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().captures.push_back(this);
}

Capture::~Capture() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto& v = state().captures;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (*it == this) { v.erase(it); break; }
        }
    }
    delete impl_;
}

void Capture::append(const Line& line) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lines.push_back(line);
}

std::vector<Line> Capture::lines() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

bool Capture::contains(const std::string& fragment) const { return count(fragment) > 0; }

bool Capture::contains(const std::string& tag, const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const Line& l : impl_->lines)
        if (l.tag == tag && l.text.find(fragment) != std::string::npos) return true;
    return false;
}

size_t Capture::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    size_t n = 0;
    for (const Line& l : impl_->lines)
        if (l.text.find(fragment) != std::string::npos) ++n;
    return n;
}

void Capture::clear() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lines.clear();
}

}  // namespace Logger
