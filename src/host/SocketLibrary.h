// Start-up count of the socket library for the device manager's I/O service:
// the first user in the process starts it (Windows Sockets 2.0, through the
// platform), later users only count; the last release shuts it down. Users
// are made outside the loader lock (each device manager is one), never by a
// static initialiser: the library must not be started or stopped in DllMain.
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
