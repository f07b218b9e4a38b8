// Windows Sockets start-up for the module's asynchronous I/O service.
//
// The socket library must not be started or shut down by static initialisers
// or destructors: they run under the loader lock. The I/O library's own
// start-up at load is held off (its manual mode, set up before its static
// objects), and the module starts the sockets itself, outside the loader
// lock, when its first user is made. The stand-in has nothing to start.
#pragma once

#include "kivwin/types.h"

namespace kivwin {

// Starts Windows Sockets version 2.0; true when it started.
KIVWIN_API bool startSockets();
// Balances a successful startSockets.
KIVWIN_API void stopSockets();

}  // namespace kivwin
