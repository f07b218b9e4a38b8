/*
 * Counts users under one mutex, starting the sockets when the count leaves zero and stopping them
 * when it returns there.
 */
#include "host/SocketLibrary.h"

#include <mutex>

#include "kivhost/Logger.h"
#include "kivwin/sockets.h"

namespace KivVoice {
namespace {

struct SocketState {
    std::mutex mutex;
    int users = 0;
    unsigned short version = 0;
};

SocketState& socketState() {
    // Never deleted, so a user destroyed during static destruction still finds the mutex and
    // counts.
    static SocketState* s = new SocketState();
    return *s;
}

}  // namespace

SocketLibrary::SocketLibrary() {
    std::lock_guard<std::mutex> lock(socketState().mutex);
    if (socketState().users++ == 0) {
        if (kivwin::startSockets())
            socketState().version = 0x0002;  // MAKEWORD(2, 0)
        else
            Logger::LogW(3, L"KivVoice", L"socket_startup_failed");
    }
}

SocketLibrary::~SocketLibrary() {
    std::lock_guard<std::mutex> lock(socketState().mutex);
    // Version 0 here means the start failed and there is nothing to stop. After such a failure a
    // second user only raises the count to 2; the next attempt needs it back at 0.
    if (--socketState().users == 0 && socketState().version != 0) {
        kivwin::stopSockets();
        socketState().version = 0;
    }
}

int SocketLibrary::users() {
    std::lock_guard<std::mutex> lock(socketState().mutex);
    return socketState().users;
}

unsigned short SocketLibrary::startedVersion() {
    std::lock_guard<std::mutex> lock(socketState().mutex);
    return socketState().version;
}

}  // namespace KivVoice
