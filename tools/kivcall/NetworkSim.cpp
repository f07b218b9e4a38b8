/*
 * Each packet's fate is settled when it is sent: lose() draws first, then a surviving packet gets
 * its arrival time from the base delay, jitter and a possible hold-back, and waits in queue_ until
 * receive() is called with a late enough clock. One generator feeds these draws, so adding,
 * removing or moving a draw changes what follows for the same seed. Nothing here locks, so calls
 * on one object must not overlap.
 */
#include "NetworkSim.h"

#include <algorithm>

namespace kivcall {

NetworkSim::NetworkSim(const NetworkConfig& config) : config_(config), rng_(config.seed) {}

double NetworkSim::uniform() { return static_cast<double>(rng_()) / 4294967296.0; }

bool NetworkSim::lose() {
    const double loss = std::min(std::max(config_.lossPercent, 0.0), 100.0) / 100.0;
    if (loss <= 0.0) return false;
    if (config_.burstLength <= 1.0) return uniform() < loss;
    // Two-state model: bursts end with probability 1 / burstLength, and start
    // often enough that the long-run share of losses is `loss`.
    const double leave = 1.0 / config_.burstLength;
    // With 10% loss and bursts of 4, leave is 0.25 and enter is 0.1 * 0.25 / 0.9 = 0.0278; 0.0278
    // / (0.0278 + 0.25) gives back 0.1.
    const double enter = loss >= 1.0 ? 1.0 : std::min(1.0, loss * leave / (1.0 - loss));
    if (inBurst_) {
        if (uniform() < leave) inBurst_ = false;
    } else if (uniform() < enter) {
        inBurst_ = true;
    }
    return inBurst_;
}

bool NetworkSim::send(const Packet& packet, int64_t nowMs) {
    ++sent_;
    const bool lost = lose();
    lostFlags_.push_back(lost);
    if (lost) {
        ++lost_;
        ++currentRun_;
        return false;
    }
    // A loss run is recorded when the next packet gets through.
    if (currentRun_ > 0) {
        lossRuns_.push_back(currentRun_);
        currentRun_ = 0;
    }
    int64_t arrival = nowMs + config_.baseDelayMs;
    // uniform() stays below 1, so a jitterMs of 10 gives whole delays from 0 to 10.
    if (config_.jitterMs > 0) arrival += static_cast<int64_t>(uniform() * (config_.jitterMs + 1));
    if (config_.reorderPercent > 0 && uniform() * 100.0 < config_.reorderPercent) {
        arrival += config_.reorderDelayMs;
        ++reordered_;
    }
    Packet p = packet;
    p.sentMs = nowMs;
    // The multimap keeps packets with equal arrival times in the order they were sent.
    queue_.emplace(arrival, std::move(p));
    return true;
}

std::vector<Packet> NetworkSim::receive(int64_t nowMs) {
    std::vector<Packet> out;
    while (!queue_.empty() && queue_.begin()->first <= nowMs) {
        out.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
    }
    return out;
}

}  // namespace kivcall
