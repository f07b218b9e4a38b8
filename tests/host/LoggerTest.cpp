// The host's logger: the format conventions it translates and the capture sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kivhost/Logger.h"

namespace {

std::string lastText(const Logger::Capture& capture) {
    auto lines = capture.lines();
    return lines.empty() ? std::string("<none>") : lines.back().text;
}

TEST(Logger, WideFormatsUseTheHostConvention) {
    Logger::Capture capture;
    const wchar_t* wide = L"caf\u00e9";
    const char* narrow = "narrow";
    struct Case {
        const char* what;
        void (*log)(const wchar_t*, const char*);
        std::string expected;
    } cases[] = {
        {"%s takes a wide string", [](const wchar_t* w, const char*) { Logger::LogW(1, L"KivVoice", L"a=%s.", w); }, "a=caf\xc3\xa9."},
        {"%S takes a narrow string", [](const wchar_t*, const char* n) { Logger::LogW(1, L"KivVoice", L"b=%S", n); }, "b=narrow"},
        {"%ws takes a wide string", [](const wchar_t* w, const char*) { Logger::LogW(1, L"VoiceDevice", L"name=%ws, desc=%ws", w, L"d"); }, "name=caf\xc3\xa9, desc=d"},
        {"width and flags", [](const wchar_t* w, const char*) { Logger::LogW(1, L"T", L"[%-6s][%6s]", w, L"x"); }, "[caf\xc3\xa9  ][     x]"},
        {"%c takes a wide character", [](const wchar_t*, const char*) { Logger::LogW(1, L"T", L"%c%c", L'o', L'k'); }, "ok"},
        {"numbers", [](const wchar_t*, const char*) { Logger::LogW(1, L"T", L"%d %u %5.2f %d%%", -3, 7u, 1.5, 50); }, "-3 7  1.50 50%"},
        {"64-bit size prefix", [](const wchar_t*, const char*) { Logger::LogW(1, L"T", L"%I64d|%lld", int64_t(-5000000000LL), 1LL); }, "-5000000000|1"},
        {"long text", [](const wchar_t*, const char*) { Logger::LogW(1, L"T", L"%s", std::wstring(5000, L'x').c_str()); }, std::string(5000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.log(wide, narrow);
        EXPECT_EQ(lastText(capture), c.expected);
    }
    EXPECT_TRUE(capture.lines().front().wide);
    EXPECT_EQ(capture.lines()[2].tag, "VoiceDevice");
}

TEST(Logger, NarrowLinesAndCapture) {
    Logger::Capture capture;
    Logger::LogA(3, "[VERIFY]", "%s@%s:%d %s", "fn", "dampener\\AudioDampener", 475, "message\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "[VERIFY]");
    EXPECT_EQ(lines[0].text, "fn@dampener\\AudioDampener:475 message") << "the trailing newline is dropped";
    EXPECT_FALSE(lines[0].wide);
    EXPECT_TRUE(capture.contains("[VERIFY]", "475"));
    EXPECT_FALSE(capture.contains("KivVoice", "475"));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
