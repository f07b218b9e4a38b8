// Start-up count of the socket library for the device manager's I/O service:
// the first user in the process starts it (version 2.0), later users only
// count; the last release shuts it down. On this platform there is nothing to
// start, so only the count is kept.
#pragma once

namespace KivVoice {

class SocketLibrary {
public:
    SocketLibrary();
    ~SocketLibrary();
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;

    // Current number of users in the process.
    static int users();
    // The version the first user started (0x0002 for 2.0), 0 when not started.
    static unsigned short startedVersion();
};

}  // namespace KivVoice
