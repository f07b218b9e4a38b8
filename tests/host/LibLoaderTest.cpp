// Module loading, last error, system message texts and the message box.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "kivsim/modules.h"
#include "kivwin/libloader.h"

namespace {

// Restores KIV_MODULE_DIR and the host's directory after a test changes them.
class ModuleDirectoryGuard {
public:
    ModuleDirectoryGuard() {
        const char* env = getenv("KIV_MODULE_DIR");
        hadEnv_ = env != nullptr;
        if (env) env_ = env;
    }
    ~ModuleDirectoryGuard() {
        if (hadEnv_) setenv("KIV_MODULE_DIR", env_.c_str(), 1);
        else unsetenv("KIV_MODULE_DIR");
        kivsim::Modules::setDirectory("");
    }
    const std::string& env() const { return env_; }

private:
    bool hadEnv_ = false;
    std::string env_;
};

TEST(LibLoader, LoadOutcomes) {
    ModuleDirectoryGuard guard;
    ASSERT_FALSE(guard.env().empty()) << "the test runner sets KIV_MODULE_DIR";
    struct Case {
        const char* what;
        const wchar_t* name;
        bool loads;
    } cases[] = {
        {"module file name", L"kivtest_fixture.dll", true},
        {"without the extension", L"kivtest_fixture", true},
        {"other letter case", L"KivTest_Fixture.DLL", true},
        {"empty name", L"", false},
        {"only the extension", L".dll", false},
        {"unknown module", L"kivtest_missing.dll", false},
        {"relative path", L"../lib/kivtest_fixture.dll", false},
        {"absolute path", L"/usr/lib/kivtest_fixture.dll", false},
        {"backslash path", L"lib\\kivtest_fixture.dll", false},
        {"parent folder", L"...dll", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0xBEEF);
        HMODULE module = LoadLibraryW(c.name);
        EXPECT_EQ(module != nullptr, c.loads);
        EXPECT_EQ(GetLastError(), c.loads ? ERROR_SUCCESS : ERROR_MOD_NOT_FOUND);
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(LibLoader, LoadingTwiceGivesTheSameModule) {
    HMODULE a = LoadLibraryW(L"kivtest_empty.dll");
    HMODULE b = LoadLibraryW(L"kivtest_empty.dll");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(dlsym(reinterpret_cast<void*>(a), "kivtestEmptyModuleMarker"), nullptr);
}

TEST(LibLoader, ModuleDirectoryPrecedence) {
    ModuleDirectoryGuard guard;
    const std::string buildLib = guard.env();

    setenv("KIV_MODULE_DIR", "/nonexistent/env", 1);
    kivsim::Modules::setDirectory("/nonexistent/host");
    EXPECT_EQ(kivsim::Modules::directory(), "/nonexistent/env") << "the environment comes first";
    EXPECT_EQ(LoadLibraryW(L"kivtest_fixture.dll"), nullptr);

    unsetenv("KIV_MODULE_DIR");
    EXPECT_EQ(kivsim::Modules::directory(), "/nonexistent/host") << "then the host's directory";
    EXPECT_EQ(kivsim::Modules::pathFor(L"kivtest_fixture.dll"), "/nonexistent/host/libkivtest_fixture.so");

    setenv("KIV_MODULE_DIR", "", 1);
    kivsim::Modules::setDirectory(buildLib);
    EXPECT_NE(LoadLibraryW(L"kivtest_fixture.dll"), nullptr) << "an empty variable counts as unset";

    unsetenv("KIV_MODULE_DIR");
    kivsim::Modules::setDirectory("");
    EXPECT_EQ(kivsim::Modules::directory(), buildLib) << "last, the folder of the platform library";
    EXPECT_NE(LoadLibraryW(L"kivtest_fixture.dll"), nullptr);
}

TEST(LibLoader, LastErrorIsPerThread) {
    SetLastError(1234);
    DWORD seenByOther = 99;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(5678);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(LibLoader, FormatMessageTexts) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

    wchar_t* allocated = nullptr;
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_MOD_NOT_FOUND, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::wstring(allocated), L"The specified module could not be found.\r\n");
    EXPECT_EQ(n, std::wstring(allocated).size());
    EXPECT_EQ(LocalFree(allocated), nullptr);

    allocated = nullptr;
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 4000, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              0u);
    EXPECT_EQ(allocated, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

    wchar_t small[8];
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_MOD_NOT_FOUND, 0, small, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t big[128];
    EXPECT_GT(FormatMessageW(flags, nullptr, ERROR_MOD_NOT_FOUND, 0, big, 128, nullptr), 0u);
    EXPECT_EQ(std::wstring(big), L"The specified module could not be found.\r\n");
}

TEST(LibLoader, MessageBoxIsRecordedAndDoesNotBlock) {
    kivsim::Modules::clearMessageBoxes();
    EXPECT_EQ(MessageBoxW(nullptr, L"first text", L"ERROR", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x10), nullptr, L"Other", MB_OK | MB_ICONERROR), IDOK);
    auto boxes = kivsim::Modules::messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"first text");
    EXPECT_EQ(boxes[0].caption, L"ERROR");
    EXPECT_FALSE(boxes[0].hasOwner);
    EXPECT_EQ(boxes[1].text, L"");
    EXPECT_TRUE(boxes[1].hasOwner);
    EXPECT_EQ(boxes[1].type, MB_OK | MB_ICONERROR);
    kivsim::Modules::clearMessageBoxes();
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());
}

}  // namespace
