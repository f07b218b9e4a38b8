/*
 * Asks the broker anew on each call; no reference is kept.
 */
#include "host/BrokerClient.h"

namespace KivVoice {

std::shared_ptr<Config::IKivConfig> getConfigService() {
    return getObject<Config::IKivConfig>(Config::kConfigServiceName);
}

}  // namespace KivVoice
