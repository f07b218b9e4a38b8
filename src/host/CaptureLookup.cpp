/*
 * Passes the capture class's registered name to the broker; no reference is kept here.
 */
#include "host/CaptureLookup.h"

#include "host/BrokerClient.h"
#include "kivvoice/BrokerNames.h"

namespace KivVoice {

std::shared_ptr<IKivAudioCapture> getAudioCapture() {
    return getObject<IKivAudioCapture>(BrokerName::KivAudioCapture);
}

}  // namespace KivVoice
