/*
 * Finds the home directory, creates directory chains and swaps in new file contents through a
 * temporary file, using POSIX calls. replaceFile creates no directories, so makeDirectories has to
 * succeed before it.
 */
#include "ConfigFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace configfiles {

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

bool makeDirectories(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part;
        // For "/a/b" this tries "/a", then "/a/b". EEXIST also covers a plain file of that name,
        // so the stat at the end decides.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        partial += "/";
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool replaceFile(const std::string& directory, const std::string& path, const std::string& text,
                 std::string* failedStep) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep concurrent writers apart, and staying beside the target lets
    // rename work within one file system.
    std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *failedStep = "cannot write " + temp;
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        // A write may take fewer bytes than offered: if 4 of 10 go out, the next round offers 6.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = false; break; }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, or the new name could reach the disk ahead of its contents.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        // unlink may overwrite errno.
        int saved = errno;
        *failedStep = "cannot replace " + path;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable.
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace configfiles
