// Windows Sockets start-up, outside the loader lock.
#include "kivwin/sockets.h"

#include <winsock2.h>

#include <boost/asio/detail/winsock_init.hpp>

namespace kivwin {
namespace {

// Made before every other static object of the DLL, the I/O library's static
// start-up objects included: it tells them the DLL starts and stops the
// sockets itself, so they neither start them at load nor stop them at unload.
__attribute__((init_priority(101))) const boost::asio::detail::winsock_init<>::manual g_manualSocketStartup;

}  // namespace

bool startSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void stopSockets() { WSACleanup(); }

}  // namespace kivwin
