// The stand-in has no socket library to start.
#include "kivwin/sockets.h"

namespace kivwin {

bool startSockets() { return true; }

void stopSockets() {}

}  // namespace kivwin
