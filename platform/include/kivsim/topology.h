// Control of the layer's device topologies (kivwin/devicetopology.h).
//
// A graph is made of topology nodes, each with parts (its subunits) and
// connectors; connect() joins two nodes by a pair of connectors, so a graph
// endpoint <-> adapter is cyclic. An endpoint's IMMDevice::Activate of
// IID_IDeviceTopology hands out the node set with setEndpointTopology
// (E_NOINTERFACE when none is set). A node hands out one object while any
// reference to it lives, so its identity is stable during a walk.
//
// Usage:
//   kivsim::Topology::reset();
//   int ep = kivsim::Topology::addNode(mic);        // nodes of the device `mic`
//   int adapter = kivsim::Topology::addNode(mic);
//   kivsim::Topology::connect(ep, adapter);
//   kivsim::Topology::setEndpointTopology(mic, ep);
//   kivsim::TopologyPartSpec boost;                  // 0..30 dB in 10 dB steps
//   int part = kivsim::Topology::addPart(adapter, boost);
//   ... SetLevelUniform(20.0f, ...) ...
//   EXPECT_EQ(kivsim::Topology::levels(part), (std::vector<float>{20.0f, 20.0f}));
//
// Fault rules (kivsim/faults.h) match the calls "IDeviceTopology::GetConnectorCount",
// "IDeviceTopology::GetConnector", "IDeviceTopology::GetSubunitCount",
// "IDeviceTopology::GetSubunit", "ISubunit::QueryInterface",
// "IConnector::QueryInterface", "IConnector::GetConnectedTo",
// "IPart::GetControlInterfaceCount", "IPart::GetControlInterface",
// "IPart::GetTopologyObject", "IPart::Activate", "IControlInterface::GetIID",
// "IAudioVolumeLevel::GetLevelRange", "IAudioVolumeLevel::GetLevel",
// "IAudioVolumeLevel::SetLevel" and "IAudioVolumeLevel::SetLevelUniform"; a
// rule's device matches the objects of nodes made for that device. A rule
// with nullObject and a success result makes GetTopologyObject succeed
// without a topology. Objects of one graph are for one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "kivwin/types.h"

namespace kivsim {

struct TopologyPartSpec {
    GUID control = GUID_NULL;  // GUID_NULL: IID_IAudioVolumeLevel; otherwise the one control's id
    bool hasControl = true;    // false: a part without control interfaces
    float minDb = 0.0f;
    float maxDb = 30.0f;
    float stepDb = 10.0f;
    float levelDb = 0.0f;  // every channel's level at the start
    uint32_t channels = 2;
};

class KIVWIN_API Topology {
public:
    // Forgets every node, part and connector.
    static void reset();
    // A node whose objects belong to the device (for fault rules); returns its number.
    static int addNode(const GUID& device);
    static void setEndpointTopology(const GUID& device, int node);
    // Adds a subunit to the node; returns the part's number.
    static int addPart(int node, const TopologyPartSpec& spec);
    // An unconnected connector on the node.
    static void addConnector(int node);
    // A connector on each node, connected to each other.
    static void connect(int nodeA, int nodeB);
    // The part's channel levels in dB.
    static std::vector<float> levels(int part);
    // Successful SetLevel / SetLevelUniform calls on the part.
    static uint64_t setLevelCalls(int part);
    // The event context of the part's last successful set (GUID_NULL for none).
    static GUID lastEventContext(int part);
};

}  // namespace kivsim
