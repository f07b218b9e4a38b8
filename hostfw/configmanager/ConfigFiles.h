// The file-system steps of the configuration service: the user's home, the
// configuration directory and durable replacement of the file.
#pragma once

#include <string>

namespace configfiles {

// The user's home directory ("." when none is known).
std::string homeDirectory();

// Creates the directory and its parents (owner-only where the system has
// permissions); true when it exists afterwards.
bool makeDirectories(const std::string& path);

// Writes the text to a temporary file in the directory, flushes it to disk
// and puts it in place of `path` in one step, so a crash leaves the old or
// the new file. On failure `failedStep` says what could not be done (errno
// holds the reason) and no temporary file is left.
bool replaceFile(const std::string& directory, const std::string& path, const std::string& text,
                 std::string* failedStep);

}  // namespace configfiles
