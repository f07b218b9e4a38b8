// The device manager: DirectSound capture and render device lists, the
// current devices kept in the host configuration, and the worker thread on
// which enumeration and endpoint change handling run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "device/EndpointObserver.h"
#include "host/SocketLibrary.h"
#include "kivvoice/IVoiceDeviceManager.h"

namespace KivVoice {

using VoiceDeviceList = std::vector<std::shared_ptr<VoiceDeviceInfo>>;

// Braced upper-case registry text of a GUID, as UTF-8 (the configuration
// form) and as a wide string (the form of the log lines).
std::string guidToUtf8String(const GUID& guid);
std::wstring guidToWideString(const GUID& guid);

class VoiceDeviceManager : public IVoiceDeviceManager, public InternalDeviceChangeCallback {
public:
    VoiceDeviceManager();
    ~VoiceDeviceManager() override;
    VoiceDeviceManager(const VoiceDeviceManager&) = delete;
    VoiceDeviceManager& operator=(const VoiceDeviceManager&) = delete;

    int getCaptureDeviceCount() override;
    bool getCaptureDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) override;
    int getRenderDeviceCount() override;
    bool getRenderDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) override;
    void findRenderDeviceByName(const wchar_t* name, GUID& out) override;
    bool setDefaultRenderDevice(const GUID& device) override;
    bool setCurrentCaptureDevice(const GUID& device) override;
    GUID getCurrentCaptureDevice() override;
    bool getMicVolume(int* percent) override;
    bool setMicVolume(int percent) override;
    bool getMicMute() override;
    bool setMicMute(bool mute) override;
    bool getMicBoostRange(int* minDb, int* maxDb, int* stepDb) override;
    bool getMicBoostLevel(int* dB) override;
    bool setMicBoostLevel(int dB) override;
    GUID getCurrentRenderDevice() override;
    bool getSpeakerType(int* type) override;
    bool getSpeakerVolume(int* percent) override;
    bool setSpeakerVolume(int percent) override;
    bool getSpeakerMute() override;
    bool setSpeakerMute(bool mute) override;

    // Endpoint state changes, from any thread: handled on the worker.
    void onDeviceStateChanged(const GUID& device, int state) override;

    // Returns once every call posted to the worker so far has run (for tests
    // and tools; never from the worker itself).
    void waitForWorker();

private:
    // A signal recorded under `lock_` by the worker and emitted in order once
    // it is released, so that a host slot may call back into the manager (or
    // drop it). The configuration is written under the lock, as each change
    // is made, so a device the host chooses in a slot is never overwritten.
    struct PendingSignal {
        const char* name;
        GUID device;
    };
    using PendingSignals = std::vector<PendingSignal>;
    // Touches no member: the manager may be gone after any of the signals.
    static void emitPending(const PendingSignals& signals);

    // The first enumeration; from another thread than the worker it is posted.
    void refreshDevices();
    // Keep or replace the current device of one kind; expect `lock_` held.
    bool resetCaptureDevice(PendingSignals& signals);
    bool resetRenderDevice(PendingSignals& signals);
    void updateControllableFlags();
    void enumerateLocked();

    static bool canOpenCaptureMixer(const GUID& device);
    static bool canOpenRenderMixer(const GUID& device);
    static VoiceDeviceList::const_iterator findDeviceByGuid(const VoiceDeviceList& list, const GUID& guid);
    // Writes the GUID's text to the configuration item, or the verify line
    // (function name and line) when the service is missing.
    static void writeDeviceConfig(int item, const GUID& device, const char* function, int line);
    bool onWorker() const;
    template <class F>
    void postToWorker(F&& call);

    // First: the sockets of the I/O service are started before it exists and
    // shut down after it is gone.
    SocketLibrary sockets_;
    GUID currentCaptureDevice_ = GUID_NULL;
    VoiceDeviceList captureDevices_;
    GUID currentRenderDevice_ = GUID_NULL;
    VoiceDeviceList renderDevices_;
    InternalDeviceChangeHandler* changeHandler_ = nullptr;
    boost::mutex lock_;
    std::shared_ptr<boost::asio::io_service> ioService_;
    std::shared_ptr<boost::asio::io_service::work> ioWork_;
    std::shared_ptr<boost::asio::io_service::strand> ioStrand_;
    boost::thread* ioThread_ = nullptr;
    boost::thread::id workerId_;  // set once the worker runs, before any notification can come
    boost::thread::id comThread_;  // where COM was initialised by the constructor
    bool comInitialised_ = false;
    bool firstRun_ = false;
    bool noControllableCapture_ = false;
    bool noControllableRender_ = false;
};

}  // namespace KivVoice
