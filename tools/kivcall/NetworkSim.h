// A simulated network between the two ends of a call: random or bursty loss,
// delay jitter and reordering, all from one seed so a run can be repeated.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace kivcall {

struct NetworkConfig {
    double lossPercent = 0.0;   // share of packets lost, 0..100
    double burstLength = 1.0;   // mean length of a loss burst in packets (1: independent losses)
    int32_t baseDelayMs = 20;   // one-way delay every packet has
    int32_t jitterMs = 0;       // extra delay, uniform in 0..jitterMs
    double reorderPercent = 0;  // share of packets held back behind the next ones
    int32_t reorderDelayMs = 90; // how long a reordered packet is held back
    uint32_t seed = 1;
};

struct Packet {
    uint64_t channel = 0;
    int32_t timestamp = 0;
    std::vector<char> data;
    int64_t sentMs = 0;
};

class NetworkSim {
public:
    explicit NetworkSim(const NetworkConfig& config);

    // A packet leaves at `nowMs`; returns false when the network loses it.
    bool send(const Packet& packet, int64_t nowMs);
    // Every packet due at or before nowMs, in arrival order.
    std::vector<Packet> receive(int64_t nowMs);
    size_t inFlight() const { return queue_.size(); }

    uint64_t sent() const { return sent_; }
    uint64_t lost() const { return lost_; }
    uint64_t reordered() const { return reordered_; }
    // Length of each run of consecutive losses, in packets.
    const std::vector<int>& lossRuns() const { return lossRuns_; }
    // Per packet, in sending order: whether the network lost it.
    const std::vector<bool>& lostFlags() const { return lostFlags_; }

private:
    double uniform();  // [0, 1)
    bool lose();

    NetworkConfig config_;
    std::mt19937 rng_;
    bool inBurst_ = false;
    int currentRun_ = 0;
    std::multimap<int64_t, Packet> queue_;  // arrival time -> packet
    uint64_t sent_ = 0, lost_ = 0, reordered_ = 0;
    std::vector<int> lossRuns_;
    std::vector<bool> lostFlags_;
};

}  // namespace kivcall
