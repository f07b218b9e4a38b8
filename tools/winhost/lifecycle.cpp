// kivwinlife: one step of a Windows host's life with kivvoice.dll per run, each
// in a process of its own, because each may end the process when it goes wrong
// (run by scripts/windows-test.sh under Wine; exit code 0 when the step holds):
//   unload-after-slot-drop   a host slot run by the device manager's worker
//                            drops the manager, then the host unloads the DLL
//                            while the worker is still on its way out;
//   unload-after-capture-release
//                            the packet handler releases the capture object on
//                            the capture thread, then the host unloads the DLL;
//   connect-while-emitting   host and module share one lock for the signal
//                            list's atomic replacement, and a host thread
//                            connects and disconnects slots in a loop while
//                            the module emits its device signals;
//   sockets-after-load       loading the DLL does not start Windows Sockets
//                            (that would be work under the loader lock): the
//                            device manager starts them and stops them again;
//   throwing-creator         a class whose construction throws (no address
//                            space left for a thread) is asked for: the broker
//                            hands out nothing and the exception stays inside.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"
#include "kivhost/SignalManager2.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IVoiceDeviceManager.h"

#include <winsock2.h>

#include <objbase.h>
#include <windows.h>

namespace {

const char kDeviceChanged[] = "KivBaseCaptureDeviceChanged";
const char kListUpdated[] = "KivBaseCaptureDeviceListUpdated";
// A device no system has: the manager's first listing replaces it and says so
// through "KivBaseCaptureDeviceChanged", on its worker.
const char kNoSuchDevice[] = "{0B1E2C3D-0000-4000-8000-00000000F00D}";

std::mutex g_logMutex;
std::vector<std::string> g_logLines;

void recordLog(const Logger::Line& line) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_logLines.push_back(line.text);
}

size_t logLinesWith(const char* fragment) {
    std::lock_guard<std::mutex> g(g_logMutex);
    size_t n = 0;
    for (const std::string& l : g_logLines)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

int fail(const char* step, const std::string& why) {
    std::printf("kivwinlife %s: FAILED: %s\n", step, why.c_str());
    std::fflush(stdout);
    return 1;
}

int pass(const char* step, const std::string& what) {
    std::printf("kivwinlife %s: ok: %s\n", step, what.c_str());
    std::fflush(stdout);
    return 0;
}

// The host's own look-up in the signal manager's table (the module's layer
// carries out getSignal; a host reads the table as it does).
std::shared_ptr<Framework::DeviceSignal> signalNamed(const char* name) {
    boost::shared_ptr<Framework::SignalManager2> manager = SingletonT<Framework::SignalManager2>::getInstance();
    if (!manager) return nullptr;
    std::lock_guard<std::mutex> g(manager->mutex);
    auto it = manager->table.find(name);
    return it == manager->table.end() ? nullptr : it->second.shared.lock();
}

// Makes the next device manager report a change of both current devices.
bool forgetCurrentDevices(const std::shared_ptr<Framework::ObjBase>& broker) {
    auto config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    return config && config->setString(CONFIG_ITEM_CAPTURE_DEVICE_ID, kNoSuchDevice) &&
           config->setString(CONFIG_ITEM_RENDER_DEVICE_ID, kNoSuchDevice);
}

// Waits up to `ms` for the module to be gone from the process.
bool unloadedWithin(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (!GetModuleHandleW(L"kivvoice.dll")) return true;
        Sleep(10);
    }
    return !GetModuleHandleW(L"kivvoice.dll");
}

// ---- unload after a slot dropped the device manager ----------------------------------------------

int unloadAfterSlotDrop(const char* step) {
    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    if (!module) return fail(step, "kivvoice.dll did not load");
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    if (!forgetCurrentDevices(broker)) return fail(step, "the configuration service is not there");

    std::shared_ptr<KivVoice::IVoiceDeviceManager> manager;
    std::atomic<bool> handedOver{false};
    HANDLE dropped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE slotEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> loadedAtSlotEnd{false};
    auto signal = signalNamed(kDeviceChanged);
    if (!signal) return fail(step, "the module made no \"KivBaseCaptureDeviceChanged\"");
    int owner = 0;
    auto connection = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, [&](_GUID) {
        // The host's last reference goes on the worker, as a host that ends
        // its use of devices when it hears of a change would drop it.
        while (!handedOver.load()) Sleep(1);
        std::shared_ptr<KivVoice::IVoiceDeviceManager> last;
        last.swap(manager);
        if (!last) return;
        last.reset();
        SetEvent(dropped);
        // The host unloads the DLL while this slot is still running: the
        // worker returns into the module's code afterwards, so the module
        // must still be there.
        Sleep(300);
        loadedAtSlotEnd.store(GetModuleHandleW(L"kivvoice.dll") != nullptr);
        SetEvent(slotEnded);
    });
    manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    if (!manager) return fail(step, "the device manager could not be obtained");
    handedOver.store(true);
    if (WaitForSingleObject(dropped, 20000) != WAIT_OBJECT_0)
        return fail(step, "no device change was reported on the worker within 20 s");
    nsNamedSigslot::disconnect<void(_GUID)>(*signal, &owner);
    connection.reset();
    signal.reset();
    broker.reset();
    FreeLibrary(module);
    if (WaitForSingleObject(slotEnded, 5000) != WAIT_OBJECT_0) return fail(step, "the slot did not end");
    if (!loadedAtSlotEnd.load()) return fail(step, "kivvoice.dll was unloaded while its worker still ran");
    // The worker keeps the module until its very end, then unloads it.
    if (!unloadedWithin(5000)) return fail(step, "kivvoice.dll was still loaded 5 s after the worker's slot");
    Sleep(500);
    return pass(step, "the manager was dropped on its worker and the DLL unloaded when the worker ended");
}

// ---- unload after the capture object was released in the packet handler --------------------------

class ReleasingHandler : public KivVoice::IVoicePacketHandler {
public:
    std::shared_ptr<KivVoice::IKivAudioCapture> capture;
    std::atomic<bool> handedOver{false};
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE handlerEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> loadedAtHandlerEnd{false};

    void onVoicePacket(int, boost::shared_ptr<std::vector<char>>, KivVoice::captureDataInfo_t*) override {
        while (!handedOver.load()) Sleep(1);
        std::shared_ptr<KivVoice::IKivAudioCapture> last;
        last.swap(capture);
        if (!last) return;
        last.reset();
        SetEvent(released);
        Sleep(300);  // the host unloads the DLL meanwhile
        // The capture thread returns into the module's code: it must be there.
        loadedAtHandlerEnd.store(GetModuleHandleW(L"kivvoice.dll") != nullptr);
        SetEvent(handlerEnded);
    }
};

int unloadAfterCaptureRelease(const char* step) {
    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    if (!module) return fail(step, "kivvoice.dll did not load");
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    ReleasingHandler handler;
    handler.capture = broker->getObject<KivVoice::IKivAudioCapture>(KivVoice::BrokerName::KivAudioCapture);
    if (!handler.capture) return fail(step, "the capture object could not be obtained");
    KivVoice::AudioCodecInfo format;  // Opus, 24000 Hz mono, 40 ms packets
    handler.capture->setDevice(GUID_NULL);
    handler.capture->setCodecInfo(format);
    handler.capture->setDataHandler(&handler);
    if (!handler.capture->start(1000)) return fail(step, "the default capture device did not open");
    handler.handedOver.store(true);
    if (WaitForSingleObject(handler.released, 20000) != WAIT_OBJECT_0)
        return fail(step, "no packet within 20 s");
    broker.reset();
    FreeLibrary(module);
    if (WaitForSingleObject(handler.handlerEnded, 5000) != WAIT_OBJECT_0) return fail(step, "the handler did not end");
    if (!handler.loadedAtHandlerEnd.load())
        return fail(step, "kivvoice.dll was unloaded while its capture thread still ran");
    if (!unloadedWithin(5000)) return fail(step, "kivvoice.dll was still loaded 5 s after the release");
    Sleep(500);
    return pass(step, "the capture object was released on its thread and the DLL unloaded when the thread ended");
}

// ---- connect and disconnect while the module emits ---------------------------------------------

int connectWhileEmitting(const char* step) {
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    if (!broker->getObject<Config::IKivConfig>(Config::kConfigServiceName))
        return fail(step, "the configuration service is not there");
    // The first object asked for loads the module and makes the signals.
    broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    auto changed = signalNamed(kDeviceChanged);
    auto updated = signalNamed(kListUpdated);
    if (!changed || !updated) return fail(step, "the module made no device signals");

    int steady = 0;
    std::atomic<long> steadyHeard{0};
    auto kept = nsNamedSigslot::connect<void(_GUID)>(*changed, &steady, [&](_GUID) { ++steadyHeard; });

    // One runtime: the lock that guards the list's atomic replacement in the
    // host is the one the module's emission takes to read it. While the host
    // holds it, the module's emission must wait; with a runtime of its own the
    // module would read the list while the host replaces it.
    {
        forgetCurrentDevices(broker);
        const long before = steadyHeard.load();
        std::shared_ptr<KivVoice::IVoiceDeviceManager> manager;
        bool heardWhileHeld = false;
        {
            std::_Sp_locker hold(&changed->connections);
            manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
            Sleep(500);
            heardWhileHeld = steadyHeard.load() != before;
        }
        for (int waited = 0; steadyHeard.load() == before && waited < 2000; ++waited) Sleep(1);
        if (!manager) return fail(step, "no device manager could be obtained");
        if (heardWhileHeld)
            return fail(step, "the module read the signal's list while the host held its lock (two runtimes)");
        if (steadyHeard.load() == before) return fail(step, "the module emitted no device signal");
    }

    std::atomic<long> heard{0};
    std::atomic<bool> done{false};
    long connects = 0;
    std::thread churn([&] {
        int owner = 0;
        while (!done.load()) {
            for (int i = 0; i < 8; ++i) {
                auto a = nsNamedSigslot::connect<void(_GUID)>(*changed, &owner, [&](_GUID) { ++heard; });
                auto b = nsNamedSigslot::connect<void(_GUID)>(*updated, &owner, [&](_GUID) { ++heard; });
                nsNamedSigslot::disconnect<void(_GUID)>(*changed, a);
                ++connects;
            }
            nsNamedSigslot::disconnect<void(_GUID)>(*changed, &owner);
            nsNamedSigslot::disconnect<void(_GUID)>(*updated, &owner);
        }
    });
    // The steady slot stays, so every emission walks a list the churn replaces.
    const auto start = std::chrono::steady_clock::now();
    int managers = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        forgetCurrentDevices(broker);
        const long before = steadyHeard.load();
        auto manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
        if (!manager) break;
        // The worker's first listing reports the changed devices.
        for (int waited = 0; steadyHeard.load() == before && waited < 2000; ++waited) Sleep(1);
        ++managers;
    }
    done.store(true);
    churn.join();
    kept.reset();
    if (managers == 0) return fail(step, "no device manager could be obtained");
    if (steadyHeard.load() == 0) return fail(step, "the module emitted no device signal");
    return pass(step, std::to_string(managers) + " managers, " + std::to_string(steadyHeard.load()) +
                          " emissions heard by the steady slot, " + std::to_string(heard.load()) +
                          " by the churned ones, " + std::to_string(connects) + " connects meanwhile");
}

// ---- Windows Sockets started outside the loader lock -----------------------------------------------

// Whether this process has Windows Sockets started (by anyone): a socket can
// be made only then.
bool socketsStarted() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
    closesocket(s);
    return true;
}

int socketsAfterLoad(const char* step) {
    if (socketsStarted()) return fail(step, "Windows Sockets run before the DLL was loaded");
    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    if (!module) return fail(step, "kivvoice.dll did not load");
    if (socketsStarted()) return fail(step, "loading kivvoice.dll started Windows Sockets (under the loader lock)");
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    auto manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    if (!manager) return fail(step, "the device manager could not be obtained");
    const bool whileManager = socketsStarted();
    manager.reset();
    const bool afterManager = socketsStarted();
    if (!whileManager) return fail(step, "the device manager runs without Windows Sockets");
    if (afterManager) return fail(step, "Windows Sockets still run after the last device manager");
    FreeLibrary(module);
    return pass(step, "started by the device manager and stopped with it, not by loading the DLL");
}

// ---- a creator whose class throws ----------------------------------------------------------------

// Reserves the process's free address space, largest pieces first, down to
// the allocation granularity; VirtualFree gives it back.
std::vector<void*> reserveAddressSpace() {
    std::vector<void*> taken;
    for (SIZE_T size = SIZE_T(1) << 30; size >= (SIZE_T(64) << 10); size /= 2) {
        while (void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) taken.push_back(p);
    }
    return taken;
}

int throwingCreator(const char* step) {
    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
    // Loaded beforehand: nothing is to be loaded while the space is taken.
    if (!broker->getObject<Config::IKivConfig>(Config::kConfigServiceName))
        return fail(step, "the configuration service is not there");
    if (!broker->findFactory(KivVoice::BrokerName::VoiceDeviceManager))
        return fail(step, "kivvoice.dll could not be loaded through the broker");
    std::vector<void*> taken = reserveAddressSpace();
    taken.reserve(taken.size() + 1);
    bool threw = false;
    std::string what;
    std::shared_ptr<KivVoice::IVoiceDeviceManager> manager;
    try {
        // Its worker thread finds no room for a stack.
        manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    } catch (const std::exception& e) {
        threw = true;
        what = e.what();
    } catch (...) {
        threw = true;
        what = "an unknown exception";
    }
    const bool made = static_cast<bool>(manager);
    manager.reset();
    for (void* p : taken) VirtualFree(p, 0, MEM_RELEASE);
    if (threw) return fail(step, "the exception reached the host: " + what);
    if (made) return fail(step, "a manager was made without room for its thread (" + std::to_string(taken.size()) +
                                    " pieces reserved)");
    // With the space back, the class is there as before.
    if (!broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager))
        return fail(step, "no manager could be made afterwards");
    return pass(step, std::string("the broker handed out nothing, the exception stayed in the module") +
                          (logLinesWith("exception_caught|in=create_instance") ? ", logged" : ", (no log line)"));
}

}  // namespace

int main(int argc, char** argv) {
    const char* step = argc == 2 ? argv[1] : "";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Logger::SetSink(recordLog);
    int rc = 2;
    if (std::strcmp(step, "unload-after-slot-drop") == 0)
        rc = unloadAfterSlotDrop(step);
    else if (std::strcmp(step, "unload-after-capture-release") == 0)
        rc = unloadAfterCaptureRelease(step);
    else if (std::strcmp(step, "connect-while-emitting") == 0)
        rc = connectWhileEmitting(step);
    else if (std::strcmp(step, "sockets-after-load") == 0)
        rc = socketsAfterLoad(step);
    else if (std::strcmp(step, "throwing-creator") == 0)
        rc = throwingCreator(step);
    else
        std::fprintf(stderr,
                     "usage: kivwinlife unload-after-slot-drop | unload-after-capture-release |\n"
                     "                  connect-while-emitting | sockets-after-load | throwing-creator\n");
    Logger::SetSink(nullptr);
    Framework::SetAboutToTerminate(true);
    return rc;
}
