#include "host/DeviceSignals.h"

#include <string>

namespace KivVoice {

const char* const kSignalCaptureDeviceListUpdated = "KivBaseCaptureDeviceListUpdated";
const char* const kSignalCaptureDeviceChanged = "KivBaseCaptureDeviceChanged";

std::shared_ptr<NamedSignalHolder>& namedSignalHolder() {
    // The reference itself is never destroyed: only releaseNamedSignals lets
    // the holder go, whatever order the static destructors run in.
    static auto* holder = new std::shared_ptr<NamedSignalHolder>();
    return *holder;
}

void registerNamedSignals() {
    auto holder = std::make_shared<NamedSignalHolder>();
    namedSignalHolder() = holder;
    auto& manager = SingletonT<Framework::SignalManager2>::getInstance();
    // Each name twice: the second lookups find the signals the first ones made.
    for (int round = 0; round < 2; ++round) {
        for (const char* name : {kSignalCaptureDeviceListUpdated, kSignalCaptureDeviceChanged}) {
            std::shared_ptr<nsNamedSigslot::ObjectBase> signal = manager->getSignal(std::string(name));
            holder->add(std::move(signal));
        }
    }
}

void releaseNamedSignals() {
    // Moved out first so that the signals go with the reference cleared.
    std::shared_ptr<NamedSignalHolder> holder = std::move(namedSignalHolder());
    holder.reset();
}

}  // namespace KivVoice
