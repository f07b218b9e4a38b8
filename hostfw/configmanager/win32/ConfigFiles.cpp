/*
 * Does the home directory, directory creation and file replacement through the Win32 ANSI calls,
 * turning their error codes into errno values for the caller. As replaceFile creates no
 * directories, makeDirectories has to succeed first.
 */
#include "ConfigFiles.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace configfiles {

namespace {

// Call this before another Win32 call can replace the thread's last error; codes not listed become
// EIO.
void setErrnoFromLastError() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
    }
}

// The invalid value has every bit set, the directory bit included, so it must be ruled out
// separately.
bool isDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
    return ".";
}

bool makeDirectories(const std::string& path) {
    // Both separators count; a drive prefix ("C:") is never created.
    for (size_t i = 1; i <= path.size(); ++i) {
        // Each separator, and the end of the path, closes a prefix: "C:\a\b" yields "C:", "C:\a"
        // and "C:\a\b".
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        std::string partial = path.substr(0, i);
        if (partial.empty() || partial.back() == ':' || isDirectory(partial)) continue;
        if (!CreateDirectoryA(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            setErrnoFromLastError();
            return false;
        }
    }
    return isDirectory(path);
}

// The directory goes unused: the write-through flag makes the move itself wait for the disk.
bool replaceFile(const std::string&, const std::string& path, const std::string& text, std::string* failedStep) {
    static std::atomic<unsigned> counter{0};
    std::string temp = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);
    // Share mode 0 keeps others from opening the half-written file. It would also block the move,
    // so the handle is closed first.
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        *failedStep = "cannot write " + temp;
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(file, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
            ok = false;
            break;
        }
        p += written;
        left -= written;
    }
    if (ok && !FlushFileBuffers(file)) ok = false;
    if (!CloseHandle(file)) ok = false;
    if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) ok = false;
    if (!ok) {
        setErrnoFromLastError();
        // DeleteFileA can change the last error, so the cause is translated before the cleanup and
        // put back after it.
        int saved = errno;
        *failedStep = "cannot replace " + path;
        DeleteFileA(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace configfiles
