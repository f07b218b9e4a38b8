// Module loading over dlopen, the thread's last error, system message texts
// and a message box that never blocks.
#include "kivwin/libloader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "kivsim/modules.h"
#include "sysmodules.h"

namespace {

// Turns Windows module names into paths of the form lib<name>.so and opens them with dlopen, after
// loadSystemModule has had the first chance at the name. Modules::pathFor does the name mapping
// and Modules::directory picks the folder. Failures are reported through this per-thread code,
// which FormatMessageW can translate into text. Message boxes are recorded and answered at once;
// their list and the configured folder share the mutex in LoaderState.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// The mutex guards both fields below it and is separate from core().m.
struct LoaderState {
    std::mutex mutex;
    std::string hostDirectory;
    // Grows with each MessageBoxW call until clearMessageBoxes empties it.
    std::vector<kivsim::MessageBoxRecord> boxes;
};

LoaderState& loaderState() {
    static LoaderState* s = new LoaderState();  // never destroyed: used by static destructors
    return *s;
}

std::string narrow(const std::wstring& text) {
    // Module names are file names; anything outside ASCII is passed on as UTF-8.
    std::string out;
    for (wchar_t wc : text) {
        unsigned cp = static_cast<unsigned>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // Two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes: 0x20AC gives 0xE2 0x82 0xAC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Asks dladdr which loaded file contains LoadLibraryW and cuts off the file name: "/opt/a/libb.so"
// gives "/opt/a", "/libb.so" gives "/", and a name without a slash gives the current directory.
std::string platformLibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info) == 0 || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Folds only A to Z, so the result does not depend on the locale.
bool endsWithDll(const std::wstring& name) {
    if (name.size() < 4) return false;
    std::wstring tail = name.substr(name.size() - 4);
    for (wchar_t& c : tail)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return tail == L".dll";
}

struct SystemMessage {
    DWORD code;
    const wchar_t* text;
};

// A code without an entry here makes FormatMessageW fail with ERROR_MR_MID_NOT_FOUND.
const SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found.\r\n"},
};

const wchar_t* systemMessage(DWORD code) {
    for (const SystemMessage& m : kSystemMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

}  // namespace

namespace kivsim {

void Modules::setDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(loaderState().mutex);
    loaderState().hostDirectory = directory;
}

// The environment variable wins over setDirectory, which wins over the platform library's own
// folder. It is read on each call, and an empty value counts as unset.
std::string Modules::directory() {
    const char* env = std::getenv("KIV_MODULE_DIR");
    if (env && *env) return env;
    {
        std::lock_guard<std::mutex> lock(loaderState().mutex);
        if (!loaderState().hostDirectory.empty()) return loaderState().hostDirectory;
    }
    return platformLibraryDirectory();
}

// An empty result means the name is refused. Any other result may still name a file that does not
// exist, so callers have to check.
std::string Modules::pathFor(const std::wstring& moduleName) {
    std::wstring base = moduleName;
    if (endsWithDll(base)) base.resize(base.size() - 4);
    // Catches an empty name as well as a bare ".dll".
    if (base.empty()) return std::string();
    // Without separators the name cannot lead out of the module directory; an embedded null would
    // cut the path short at c_str().
    for (wchar_t c : base)
        if (c == L'/' || c == L'\\' || c == L'\0' || c == L':') return std::string();
    if (base == L"." || base == L"..") return std::string();
    std::string dir = directory();
    std::string path = dir + "/lib" + narrow(base) + ".so";
    struct stat st{};
    // The exact spelling is tried first: "Mixer.DLL" looks for libMixer.so, then libmixer.so. If
    // neither exists, the exact spelling is returned.
    if (::stat(path.c_str(), &st) != 0) {
        // Module names are not case-sensitive; the files are named in lower case.
        std::wstring lower = base;
        for (wchar_t& c : lower)
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        std::string lowerPath = dir + "/lib" + narrow(lower) + ".so";
        if (::stat(lowerPath.c_str(), &st) == 0) return lowerPath;
    }
    return path;
}

// Returns a copy, so the caller can read it without the lock.
std::vector<MessageBoxRecord> Modules::messageBoxes() {
    std::lock_guard<std::mutex> lock(loaderState().mutex);
    return loaderState().boxes;
}

void Modules::clearMessageBoxes() {
    std::lock_guard<std::mutex> lock(loaderState().mutex);
    loaderState().boxes.clear();
}

}  // namespace kivsim

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE system = nullptr;
    // A true result is final even with a null handle; the last error is already set, and a
    // libdsound.so in the folder is not considered.
    if (kivsim::detail::loadSystemModule(fileName, &system)) return system;
    std::string path = kivsim::Modules::pathFor(fileName);
    struct stat st{};
    // The regular-file test also turns away a directory with a matching name.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Never unloaded: the handle is not reference-counted down by anybody.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        // dlerror clears its message once read, so the text is fetched a single time and kept.
        const char* why = ::dlerror();
        std::fprintf(stderr, "LoadLibraryW: %s: %s\n", path.c_str(), why ? why : "load failed");
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(handle);
}

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD code) { t_lastError = code; }

// Returns the length in characters without the terminator, or 0 on failure.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = systemMessage(messageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    size_t length = std::wcslen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, size is a minimum count of characters, not a limit.
        size_t count = length + 1 > size ? length + 1 : size;
        // Must come from the malloc family because LocalFree releases it with free. In this mode
        // buffer is really the address of the caller's pointer.
        wchar_t* copy = static_cast<wchar_t*>(std::calloc(count, sizeof(wchar_t)));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(copy, text, length + 1);
        *reinterpret_cast<LPWSTR*>(buffer) = copy;
    } else {
        // The terminator needs room too: the ERROR_INVALID_HANDLE text has 24 characters, so size
        // 24 fails and 25 works.
        if (length + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::wmemcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

// Only for memory from the C heap, such as FormatMessageW's allocated text; null is accepted and
// does nothing.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    kivsim::MessageBoxRecord record;
    // Null texts are stored as empty because a wstring cannot be assigned from a null pointer.
    record.text = text ? text : L"";
    record.caption = caption ? caption : L"";
    record.type = type;
    record.hasOwner = owner != nullptr;
    // Printed before the record is moved into the list, since its strings cannot be relied on
    // afterwards.
    std::fprintf(stderr, "[message box] %s: %s\n", narrow(record.caption).c_str(), narrow(record.text).c_str());
    std::lock_guard<std::mutex> lock(loaderState().mutex);
    loaderState().boxes.push_back(std::move(record));
    return IDOK;
}

}  // extern "C"
