// UTF-8 and wide text: the same code points on every system, whether
// wchar_t holds UTF-32 (Linux) or UTF-16 (Windows, where a code point above
// U+FFFF is a surrogate pair).
#include <gtest/gtest.h>

#include <string>

#include "kivhost/StringHelper.h"

namespace {

TEST(StringHelper, CodePointsSurviveBothWays) {
    const struct {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"ascii", "Mic 1", L"Mic 1"},
        {"two bytes", "\xC3\xA9", L"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
        {"four bytes", "\xF0\x9F\x8E\xA4", L"\U0001F3A4"},
        {"highest", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"mixed", "Headset \xF0\x9F\x8E\xA7 (USB)", L"Headset \U0001F3A7 (USB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringHelper::UTF8toW(c.utf8), c.wide);
        EXPECT_EQ(StringHelper::WtoUTF8(c.wide), c.utf8);
    }
}

TEST(StringHelper, MalformedTextBecomesReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } fromUtf8[] = {
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD"},
        {"overlong", "\xC0\xAF", L"\uFFFD"},
        {"cut short", "a\xF0\x9F", L"a\uFFFD"},
    };
    for (const auto& c : fromUtf8) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringHelper::UTF8toW(c.utf8), c.wide);
    }
    // Surrogates that do not pair up (in UTF-32 every surrogate is one).
    const std::wstring lone[] = {std::wstring(1, wchar_t(0xD83C)), std::wstring(1, wchar_t(0xDFA4)),
                                 std::wstring{wchar_t(0xD83C), L'A'}, std::wstring{wchar_t(0xDFA4), wchar_t(0xD83C)}};
    EXPECT_EQ(StringHelper::WtoUTF8(lone[0]), replacement);
    EXPECT_EQ(StringHelper::WtoUTF8(lone[1]), replacement);
    EXPECT_EQ(StringHelper::WtoUTF8(lone[2]), replacement + "A");
    EXPECT_EQ(StringHelper::WtoUTF8(lone[3]), replacement + replacement);
}

}  // namespace
