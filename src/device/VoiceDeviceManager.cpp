/*
 * Keeps the lists of capture and render devices and the current device of each kind, under one
 * lock shared by the worker and the callers' threads. Enumeration and device changes run on a
 * single worker thread: a call from elsewhere posts itself to the strand and returns at once. The
 * worker rebuilds the lists, picks replacements for lost devices, saves them to the configuration
 * and collects signals, which go out only after the lock is released. Getters, setters and mixer
 * operations run on the caller's thread with the lock held. The destructor must silence the change
 * observer first, then stop the worker, then free what they used.
 */
#include "device/VoiceDeviceManager.h"

#include <atomic>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "device/DefaultPlaybackDevice.h"
#include "device/MixerOperations.h"
#include "host/BrokerClient.h"
#include "host/DeviceSignals.h"
#include "host/NamedSignals.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/StringHelper.h"
#include "kivwin/com.h"
#include "kivwin/dsound.h"
#include "kivwin/modulethread.h"

namespace KivVoice {

namespace {

const wchar_t kLogTag[] = L"VoiceDevice";

// Running numbers of the listed devices, per kind, for the life of the process.
std::atomic<int32_t> g_captureDeviceCounter{0};
// The counters are not reset when the lists are rebuilt. With two render devices the first
// enumeration hands out 0 and 1 and the next one 2 and 3, so a number identifies a list entry, not
// a device.
std::atomic<int32_t> g_renderDeviceCounter{0};

// The function name and line number only go into the logged text; they have no effect on control
// flow.
void verifyConfigMissing(const char* function, int line) {
    Logger::LogA(3, "[VERIFY]", "%s@%s:%d %s", function, "device\\VoiceDeviceManager", line,
                 StringHelper::WtoUTF8(L"Failed to get config").c_str());
}

// One reported device of either kind.
BOOL addReportedDevice(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context, bool capture) {
    // The context is the address of the list being filled, passed through the DirectSound
    // enumeration call, which runs the callbacks before it returns. The caller's lock therefore
    // covers the push_back below.
    auto* list = static_cast<VoiceDeviceList*>(context);
    std::atomic<int32_t>& counter = capture ? g_captureDeviceCounter : g_renderDeviceCounter;
    const std::wstring name = description ? description : L"";
    const std::wstring desc = module ? module : L"";
    auto info = std::make_shared<VoiceDeviceInfo>(counter.load(), guid, name, desc);
    // DirectSound reports the primary device with a null GUID pointer. The entry gets the GUID of
    // the actual default device instead, so that lookups by GUID can find it; that device may then
    // be listed a second time under its own name. If no GUID is found, the entry is logged but
    // still added.
    if (!guid) {
        // The primary device: named by the default device's GUID.
        GetDeviceID(capture ? &DSDEVID_DefaultCapture : &DSDEVID_DefaultPlayback, &info->guid);
        if (info->guid == GUID_NULL)
            Logger::LogW(3, kLogTag,
                         capture ? L"capture_dev_not_found|name=%ws, desc=%ws" : L"render_dev_not_found|name=%ws, desc=%ws",
                         name.c_str(), desc.c_str());
    }
    list->push_back(info);
    Logger::LogW(0, kLogTag, capture ? L"capture_dev|name=%ws, desc=%ws" : L"render_dev|name=%ws, desc=%ws",
                 name.c_str(), desc.c_str());
    ++counter;
    // TRUE asks DirectSound to go on to the next device; FALSE would cut the list short.
    return TRUE;
}

BOOL CALLBACK enumCaptureDeviceCallback(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context) {
    return addReportedDevice(guid, description, module, context, true);
}

BOOL CALLBACK enumRenderDeviceCallback(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context) {
    return addReportedDevice(guid, description, module, context, false);
}

}  // namespace

// 39 characters hold the 38 of the braced GUID text and the terminator, so a smaller buffer would
// make the conversion fail. The zeroed buffer makes the result empty in that case.
std::wstring guidToWideString(const GUID& guid) {
    wchar_t text[39] = {0};
    StringFromGUID2(guid, text, 39);
    return text;
}

std::string guidToUtf8String(const GUID& guid) { return StringHelper::WtoUTF8(guidToWideString(guid)); }

VoiceDeviceManager::VoiceDeviceManager() {
    // COM is balanced on this thread only (see the destructor).
    comInitialised_ = SUCCEEDED(CoInitialize(nullptr));
    // Remembered because CoUninitialize must run on the thread whose CoInitialize succeeded, and
    // the manager may be destroyed on another one.
    comThread_ = boost::this_thread::get_id();
    // The saved devices are loaded before the worker starts, so the first refresh can keep them if
    // they are still listed and can be opened. They are not checked here.
    if (std::shared_ptr<Config::IKivConfig> config = getConfigService()) {
        std::string text;
        if (config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, text))
            CLSIDFromString(StringHelper::UTF8toW(text).c_str(), &currentCaptureDevice_);
        text.clear();
        if (config->getString(CONFIG_ITEM_RENDER_DEVICE_ID, text))
            CLSIDFromString(StringHelper::UTF8toW(text).c_str(), &currentRenderDevice_);
    } else {
        verifyConfigMissing("KivVoice::VoiceDeviceManager::VoiceDeviceManager", 35);
    }
    // The worker runs before the observer is registered, so that every
    // notification finds it and is posted there. The observer is registered
    // before the first enumeration is queued: a change in between is heard,
    // and a change after it is listed (the enumeration builds the lists
    // afresh, so one handled ahead of it doubles nothing).
    ioService_ = std::make_shared<boost::asio::io_service>();
    // The work object keeps run() from returning while the queue is empty; without it the thread
    // could end before the first job arrives.
    ioWork_ = std::make_shared<boost::asio::io_service::work>(*ioService_);
    ioStrand_ = std::make_shared<boost::asio::io_service::strand>(*ioService_);
    std::shared_ptr<boost::asio::io_service> service = ioService_;
    // The thread owns a reference to the service and does not capture the manager. When the
    // manager is destroyed from a slot on this very thread, run() can still finish on a live
    // object.
    ioThread_ = new boost::thread([service]() mutable {
        // Left running when a host slot drops the manager here: the pin keeps
        // the module loaded until this thread's very last step.
        kivwin::ModuleThreadPin pin;
        {
            // The inner scope drops the thread's reference to the service before the pin is
            // finished, so the service's destruction, if it happens here, still runs with the
            // module loaded.
            std::shared_ptr<boost::asio::io_service> own = std::move(service);
            own->run();
        }
        pin.finish();
    });
    // Set before the observer exists, because onWorker() compares against it to decide between
    // posting and running directly.
    workerId_ = ioThread_->get_id();
    firstRun_ = true;
    changeHandler_ = new InternalDeviceChangeHandler(this);
    // This only queues the job: the constructor returns with the lists possibly still empty.
    // waitForWorker() lets a caller wait for them.
    refreshDevices();
}

VoiceDeviceManager::~VoiceDeviceManager() {
    // The observer unregisters on its own thread in the multithreaded
    // apartment, whatever COM the destroying thread (a host thread, or the
    // worker when a slot drops the manager) has.
    delete changeHandler_;
    changeHandler_ = nullptr;
    // Queued jobs hold a raw pointer to this manager. After stop() the service starts no more of
    // them, so once a running job ends nothing touches the destroyed object. With the observer
    // already gone, it can add no new ones.
    ioService_->stop();
    // A host slot run by the worker may drop the last reference: the worker
    // cannot join itself, it ends once the slot returns (and ends its pin on
    // the module with it).
    if (onWorker()) {
        kivwin::ModuleThreadPin::leaveRunning();
        ioThread_->detach();
    } else {
        ioThread_->join();
    }
    delete ioThread_;
    ioThread_ = nullptr;
    captureDevices_.clear();
    renderDevices_.clear();
    // Only where it was initialised: elsewhere the count would go wrong.
    if (comInitialised_ && boost::this_thread::get_id() == comThread_) CoUninitialize();
    ioStrand_.reset();
    ioWork_.reset();
    ioService_.reset();
}

bool VoiceDeviceManager::onWorker() const { return boost::this_thread::get_id() == workerId_; }

// The strand runs jobs one at a time and in the order they were posted, which waitForWorker()
// relies on.
template <class F>
void VoiceDeviceManager::postToWorker(F&& call) {
    boost::asio::post(*ioStrand_, std::forward<F>(call));
}

// Posts a marker behind the jobs already queued and blocks until it has run. On the worker it
// returns at once, since waiting there for a later job would never end. The caller must not hold
// lock_: a queued refresh needs it and would block the marker.
void VoiceDeviceManager::waitForWorker() {
    if (onWorker()) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    postToWorker([done] { done->set_value(); });
    finished.wait();
}

// ---- lists and current devices -------------------------------------------

int VoiceDeviceManager::getCaptureDeviceCount() {
    boost::mutex::scoped_lock l(lock_);
    return static_cast<int>(captureDevices_.size());
}

// The index is only good until the lists are next rebuilt, and that can happen between reading the
// count and this call. An index out of range returns false and leaves out alone. The shared
// pointer keeps the entry alive even after the list drops it.
bool VoiceDeviceManager::getCaptureDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) {
    boost::mutex::scoped_lock l(lock_);
    if (index < 0 || index >= static_cast<int>(captureDevices_.size())) return false;
    out = captureDevices_[static_cast<size_t>(index)];
    return true;
}

int VoiceDeviceManager::getRenderDeviceCount() {
    boost::mutex::scoped_lock l(lock_);
    return static_cast<int>(renderDevices_.size());
}

bool VoiceDeviceManager::getRenderDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) {
    boost::mutex::scoped_lock l(lock_);
    if (index < 0 || index >= static_cast<int>(renderDevices_.size())) return false;
    out = renderDevices_[static_cast<size_t>(index)];
    return true;
}

GUID VoiceDeviceManager::getCurrentCaptureDevice() {
    boost::mutex::scoped_lock l(lock_);
    return currentCaptureDevice_;
}

GUID VoiceDeviceManager::getCurrentRenderDevice() {
    boost::mutex::scoped_lock l(lock_);
    return currentRenderDevice_;
}

// The device is tried before anything changes, so a refusal leaves both the current device and the
// configuration as they were.
bool VoiceDeviceManager::setCurrentCaptureDevice(const GUID& device) {
    boost::mutex::scoped_lock l(lock_);
    if (!canOpenCaptureMixer(device)) return false;
    currentCaptureDevice_ = device;
    writeDeviceConfig(CONFIG_ITEM_CAPTURE_DEVICE_ID, device, "KivVoice::VoiceDeviceManager::setCurrentCaptureDevice",
                      637);
    return true;
}

// ---- shared helpers ---------------------------------------------------------

bool VoiceDeviceManager::canOpenCaptureMixer(const GUID& device) { return MixerOperations::canOpenCaptureMixer(device); }

bool VoiceDeviceManager::canOpenRenderMixer(const GUID& device) { return MixerOperations::canOpenRenderMixer(device); }

// Returns the first match, or end() of the list passed in. Compare the result with the end() of
// that same list, and use it only while the lock is held, since a rebuild invalidates it.
VoiceDeviceList::const_iterator VoiceDeviceManager::findDeviceByGuid(const VoiceDeviceList& list, const GUID& guid) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)->guid == guid) return it;
    return list.end();
}

// Without a configuration service the loss is only logged: the new current device stays in effect
// in memory but is not saved.
void VoiceDeviceManager::writeDeviceConfig(int item, const GUID& device, const char* function, int line) {
    std::shared_ptr<Config::IKivConfig> config = getConfigService();
    if (!config) {
        verifyConfigMissing(function, line);
        return;
    }
    config->setString(item, guidToUtf8String(device));
}

// ---- enumeration and change handling ----------------------------------------

void VoiceDeviceManager::enumerateLocked() {
    // The callbacks append, so the callers clear both lists first; otherwise each refresh would
    // add the devices again. The lock must be held.
    DirectSoundCaptureEnumerateW(&enumCaptureDeviceCallback, &captureDevices_);
    DirectSoundEnumerateW(&enumRenderDeviceCallback, &renderDevices_);
}

// Each flag is true when no listed device of its kind opens a mixer, which includes an empty list.
// The search stops at the first one that opens. onDeviceStateChanged() compares the flags before
// and after to see whether a kind was lost or regained.
void VoiceDeviceManager::updateControllableFlags() {
    noControllableCapture_ = true;
    for (const auto& d : captureDevices_)
        if (canOpenCaptureMixer(d->guid)) {
            noControllableCapture_ = false;
            break;
        }
    noControllableRender_ = true;
    for (const auto& d : renderDevices_)
        if (canOpenRenderMixer(d->guid)) {
            noControllableRender_ = false;
            break;
        }
}

// Must be called without lock_. A slot may call back into the manager, whose public methods take
// that non-recursive mutex, and may even drop the last reference to it, so the callers touch no
// member afterwards.
void VoiceDeviceManager::emitPending(const PendingSignals& signals) {
    for (const PendingSignal& signal : signals) emitNamedSignal(signal.name, signal.device);
}

void VoiceDeviceManager::refreshDevices() {
    if (ioThread_ && !onWorker()) {
        postToWorker([this] { refreshDevices(); });
        return;
    }
    PendingSignals signals;
    {
        boost::mutex::scoped_lock l(lock_);
        captureDevices_.clear();
        renderDevices_.clear();
        enumerateLocked();
        // Only the first refresh chooses current devices. Later ones rebuild the lists and leave
        // the choice alone; changes are then handled in onDeviceStateChanged().
        if (firstRun_) {
            resetCaptureDevice(signals);
            resetRenderDevice(signals);
            firstRun_ = false;
        }
        updateControllableFlags();
    }
    emitPending(signals);
}

void VoiceDeviceManager::onDeviceStateChanged(const GUID& device, int state) {
    if (ioThread_ && !onWorker()) {
        // The posted job runs after this call has returned, when the caller's GUID may be gone, so
        // it carries its own copy.
        const GUID copy = device;
        postToWorker([this, copy, state] { onDeviceStateChanged(copy, state); });
        return;
    }
    PendingSignals signals;
    {
        boost::mutex::scoped_lock l(lock_);
        Logger::LogW(1, kLogTag, L"dev_state_changed|sid=%s, stat=%d", guidToWideString(device).c_str(), state);
        const bool hadNoCapture = noControllableCapture_;
        const bool hadNoRender = noControllableRender_;
        auto listed = [&] {
            return findDeviceByGuid(captureDevices_, device) != captureDevices_.end() ||
                   findDeviceByGuid(renderDevices_, device) != renderDevices_.end();
        };
        // Checked both before and after the rebuild: a removed device is found only in the old
        // lists, an added one only in the new. A device found in the old lists gets its signal
        // here and is not checked again, so one change raises at most one list signal.
        const bool listedBefore = listed();
        if (listedBefore) signals.push_back(PendingSignal{kSignalCaptureDeviceListUpdated, device});
        captureDevices_.clear();
        renderDevices_.clear();
        enumerateLocked();
        if (!listedBefore && listed())
            signals.push_back(PendingSignal{kSignalCaptureDeviceListUpdated, device});
        updateControllableFlags();
        // The capture and the render device are looked after independently:
        // a headset leaving takes both with it.
        if (noControllableCapture_ != hadNoCapture) {
            currentCaptureDevice_ = GUID_NULL;
            resetCaptureDevice(signals);
        } else if (device == currentCaptureDevice_) {
            resetCaptureDevice(signals);
        }
        if (noControllableRender_ != hadNoRender) {
            currentRenderDevice_ = GUID_NULL;
            resetRenderDevice(signals);
        } else if (device == currentRenderDevice_) {
            resetRenderDevice(signals);
        }
    }
    emitPending(signals);
}

// Keeps the current device if it is set, listed and can be opened; otherwise tries the front of
// the list and no further entry. On success the change is queued as a signal and saved. False
// means that the list is empty or the front entry does not open, and the current device is then
// unchanged. The lock must be held.
bool VoiceDeviceManager::resetCaptureDevice(PendingSignals& signals) {
    if (captureDevices_.empty()) return false;
    if (currentCaptureDevice_ != GUID_NULL &&
        findDeviceByGuid(captureDevices_, currentCaptureDevice_) != captureDevices_.end() &&
        canOpenCaptureMixer(currentCaptureDevice_))
        return true;
    if (!canOpenCaptureMixer(captureDevices_.front()->guid)) {
        Logger::LogW(3, kLogTag, L"set_capture_dev_failed|sid=%s", guidToWideString(currentCaptureDevice_).c_str());
        return false;
    }
    currentCaptureDevice_ = captureDevices_.front()->guid;
    signals.push_back(PendingSignal{kSignalCaptureDeviceChanged, currentCaptureDevice_});
    writeDeviceConfig(CONFIG_ITEM_CAPTURE_DEVICE_ID, currentCaptureDevice_,
                      "KivVoice::VoiceDeviceManager::resetCaptureDevice", 562);
    return true;
}

// Works like resetCaptureDevice() on the render list, with its own configuration item. Keeping the
// present device returns true without a signal or a configuration write.
bool VoiceDeviceManager::resetRenderDevice(PendingSignals& signals) {
    if (renderDevices_.empty()) return false;
    if (currentRenderDevice_ != GUID_NULL &&
        findDeviceByGuid(renderDevices_, currentRenderDevice_) != renderDevices_.end() &&
        canOpenRenderMixer(currentRenderDevice_))
        return true;
    if (!canOpenRenderMixer(renderDevices_.front()->guid)) {
        Logger::LogW(3, kLogTag, L"set_render_dev_failed|sid=%s", guidToWideString(currentRenderDevice_).c_str());
        return false;
    }
    currentRenderDevice_ = renderDevices_.front()->guid;
    signals.push_back(PendingSignal{kSignalCaptureDeviceChanged, currentRenderDevice_});
    writeDeviceConfig(CONFIG_ITEM_RENDER_DEVICE_ID, currentRenderDevice_,
                      "KivVoice::VoiceDeviceManager::resetRenderDevice", 607);
    return true;
}

// ---- the default playback device, volume, mute and boost --------------------
// Each takes the lock for its whole run; volume, mute and boost go through a
// temporary winmm mixer of the current device.

void VoiceDeviceManager::findRenderDeviceByName(const wchar_t* name, GUID& out) {
    boost::mutex::scoped_lock l(lock_);
    // The namespace qualifier is needed: the plain name would find this member again, which would
    // then wait for a lock this thread already holds.
    KivVoice::findRenderDeviceByName(name, out);
}

bool VoiceDeviceManager::setDefaultRenderDevice(const GUID& device) {
    boost::mutex::scoped_lock l(lock_);
    // The Core Audio path first, then the wave mapper; each keeps its own
    // verify line for the configuration write.
    const int line = setDefaultRenderEndpoint(device) ? 133 : setPreferredWaveOutDevice(device) ? 140 : 0;
    // The line number doubles as the result: 133 if the Core Audio path worked, 140 if only the
    // wave mapper did, and 0 if both failed. With 0, the current device and the configuration stay
    // untouched.
    if (line == 0) return false;
    currentRenderDevice_ = device;
    writeDeviceConfig(CONFIG_ITEM_RENDER_DEVICE_ID, device, "KivVoice::VoiceDeviceManager::setDefaultRenderDevice", line);
    return true;
}

bool VoiceDeviceManager::getMicVolume(int* percent) {
    // The lock stays held while the mixer is opened and used, so the worker cannot switch the
    // current device halfway through. A slow device also holds up a refresh for that long.
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getMicVolume(currentCaptureDevice_, percent);
}

bool VoiceDeviceManager::setMicVolume(int percent) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::setMicVolume(currentCaptureDevice_, percent);
}

// False also covers a mute state that could not be read, as does getSpeakerMute().
bool VoiceDeviceManager::getMicMute() {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getMicMute(currentCaptureDevice_);
}

bool VoiceDeviceManager::setMicMute(bool mute) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::setMicMute(currentCaptureDevice_, mute);
}

bool VoiceDeviceManager::getMicBoostRange(int* minDb, int* maxDb, int* stepDb) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getMicBoostRange(currentCaptureDevice_, minDb, maxDb, stepDb);
}

bool VoiceDeviceManager::getMicBoostLevel(int* dB) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getMicBoostLevel(currentCaptureDevice_, dB);
}

bool VoiceDeviceManager::setMicBoostLevel(int dB) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::setMicBoostLevel(currentCaptureDevice_, dB);
}

bool VoiceDeviceManager::getSpeakerType(int* type) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getSpeakerType(currentRenderDevice_, type);
}

bool VoiceDeviceManager::getSpeakerVolume(int* percent) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getSpeakerVolume(currentRenderDevice_, percent);
}

bool VoiceDeviceManager::setSpeakerVolume(int percent) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::setSpeakerVolume(currentRenderDevice_, percent);
}

bool VoiceDeviceManager::getSpeakerMute() {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::getSpeakerMute(currentRenderDevice_);
}

bool VoiceDeviceManager::setSpeakerMute(bool mute) {
    boost::mutex::scoped_lock l(lock_);
    return MixerOperations::setSpeakerMute(currentRenderDevice_, mute);
}

}  // namespace KivVoice
