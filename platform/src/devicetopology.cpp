// Device topologies of the endpoints: graphs of nodes with parts (subunits
// carrying volume-level controls) and connectors joining the nodes.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "comobj.h"
#include "coreaudio_internal.h"
#include "kivsim/topology.h"
#include "kivwin/devicetopology.h"

// Serves the device topology COM interfaces from one in-memory graph. The Topology functions at
// the end fill vectors of records, and the COM objects that read the graph hold a generation
// number and an index instead of a record, looking the record up again when called. A client
// enters through createDeviceTopologyLocked, which maps an endpoint GUID to a node, and walks from
// there to subunits, connectors and neighbouring nodes. The graph is shared state guarded by
// core().m. Nodes must be added before the parts and connectors that name them, and
// Topology::reset makes earlier objects stale by raising the generation.
const IID IID_IDeviceTopology = {0x2A07407E, 0x6497, 0x4A18, {0x97, 0x87, 0x32, 0xF7, 0x9B, 0xD0, 0xD9, 0x8F}};
const IID IID_IPart = {0xAE2DE0E4, 0x5BCA, 0x4F2D, {0xAA, 0x46, 0x5D, 0x13, 0xF8, 0xFD, 0xB3, 0xA9}};
const IID IID_ISubunit = {0x82149A85, 0xDBA6, 0x4487, {0x86, 0xBB, 0xEA, 0x8F, 0x7F, 0xEF, 0xCC, 0x71}};
const IID IID_IConnector = {0x9C2C4058, 0x23F5, 0x41DE, {0x87, 0x7A, 0xDF, 0x3A, 0xF2, 0x36, 0xA0, 0x9E}};
const IID IID_IControlInterface = {0x45D37C3F, 0x5140, 0x444A, {0xAE, 0x24, 0x40, 0x07, 0x89, 0xF3, 0xCB, 0xF3}};
const IID IID_IPerChannelDbLevel = {0xC2F8E001, 0xF205, 0x4BC9, {0x99, 0xBC, 0xC1, 0x3B, 0x1E, 0x04, 0x8C, 0xCB}};
const IID IID_IAudioVolumeLevel = {0x7FB7B48F, 0x531D, 0x44A2, {0xBC, 0xB3, 0x5A, 0xD5, 0xA1, 0x34, 0xB3, 0xDC}};
const IID IID_IAudioMute = {0xDF45AEEA, 0xB74A, 0x4B6B, {0xAF, 0xAD, 0x23, 0x66, 0xB6, 0xAA, 0x01, 0x2E}};

namespace kivsim {
namespace detail {
namespace {

// Declared ahead because NodeRec keeps a pointer to the object, while the class itself needs the
// records below.
class TopologyObject;

// State of one subunit. It lives in the graph and not in a COM object, so levels and counters
// persist when a client releases its VolumeLevel and activates another.
struct PartRec {
    int node = -1;
    TopologyPartSpec spec;
    // One entry per channel, so its size is also the channel count that callers see and the bound
    // for channel arguments.
    std::vector<float> levels;
    // Counts accepted set calls, not channels: SetLevelUniform on a stereo part adds 1, and a
    // SetLevel refused for a bad channel adds nothing.
    uint64_t setCalls = 0;
    GUID lastContext = GUID_NULL;
};

// One end of a link. Linked connectors name each other: if connect() runs when three records
// exist, it adds records 3 and 4, with 3.peer = 4 and 4.peer = 3.
struct ConnectorRec {
    int node = -1;
    int peer = -1;  // connector number; -1: unconnected
};

struct NodeRec {
    GUID device = GUID_NULL;
    // Holds indices into Graphs::parts, as the next field does for Graphs::connectors. A client's
    // subunit index is a position in this list, not the part number: with parts {2, 5},
    // GetSubunit(1) yields part 5.
    std::vector<int> parts;
    std::vector<int> connectors;
    // Not a counted reference. TopologyObject::lastRelease clears it, so the graph does not keep
    // the object alive.
    TopologyObject* live = nullptr;  // the node's object while it lives
};

// Generation guards objects that outlive a reset().
struct Graphs {
    std::vector<NodeRec> nodes;
    std::vector<PartRec> parts;
    std::vector<ConnectorRec> connectors;
    // Several endpoints may map to the same node number; a device missing here has no topology to
    // activate.
    std::map<GUID, int> endpoints;
    uint64_t generation = 1;
};

// All expect core().m to be held.
Graphs& graphs() {
    // Allocated once and not deleted, so objects released late during process exit do not meet a
    // destroyed graph.
    static Graphs* g = new Graphs;
    return *g;
}
// Turns a generation and an index into a record, or null if the graph was reset or the index is
// out of range. The pointer leads into a vector, so use it under the same lock and do not keep it:
// a later addNode may move the records.
NodeRec* nodeLocked(uint64_t gen, int n) {
    Graphs& g = graphs();
    if (gen != g.generation || n < 0 || n >= static_cast<int>(g.nodes.size())) return nullptr;
    return &g.nodes[n];
}
// Same contract as nodeLocked. The -1 that connectors carry as their part number fails the range
// test and gives null, which is how they come to have no controls.
PartRec* partLocked(uint64_t gen, int p) {
    Graphs& g = graphs();
    // The generation is compared as well as the index because numbers restart after a reset. An
    // object made for part 0 in generation 1 gets null in generation 2, even if a new part 0
    // exists.
    if (gen != g.generation || p < 0 || p >= static_cast<int>(g.parts.size())) return nullptr;
    return &g.parts[p];
}
GUID deviceOfNodeLocked(uint64_t gen, int n) {
    NodeRec* node = nodeLocked(gen, n);
    return node ? node->device : GUID_NULL;
}
// A spec that leaves the control at GUID_NULL counts as a volume level, so read the control type
// through this function and not from the spec directly.
GUID controlOf(const TopologyPartSpec& s) { return s.control == GUID_NULL ? IID_IAudioVolumeLevel : s.control; }

// Declared ahead because PartBase::GetTopologyObject calls it, while its body needs the complete
// TopologyObject.
HRESULT topologyObjectLocked(uint64_t gen, int node, IDeviceTopology** out);

// Volume control of one part. Two instances for the same part share its PartRec, so a level set
// through one is read back through the other.
class VolumeLevel final : public IAudioVolumeLevel, public ComObjectBase {
public:
    VolumeLevel(uint64_t gen, int part, GUID device) : gen_(gen), part_(part), device_(device) {}
    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* channels) override {
        CoreAudioCall call("IAudioVolumeLevel::GetChannelCount", self(), device_);
        if (call.failed) return call.hr;
        // The lookup comes after the CoreAudioCall and before the argument checks, so a stale
        // object answers E_FAIL even when the pointer is null.
        PartRec* p = partLocked(gen_, part_);
        if (!p) return E_FAIL;
        if (!channels) return E_POINTER;
        *channels = static_cast<UINT>(p->levels.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLevelRange(UINT channel, float* minDb, float* maxDb, float* stepDb) override {
        CoreAudioCall call("IAudioVolumeLevel::GetLevelRange", self(), device_);
        if (call.failed) return call.hr;
        PartRec* p = partLocked(gen_, part_);
        if (!p) return E_FAIL;
        if (!minDb || !maxDb || !stepDb) return E_POINTER;
        // Valid channels are 0 to size - 1; a part with no channels refuses every index here.
        if (channel >= p->levels.size()) return E_INVALIDARG;
        *minDb = p->spec.minDb;
        *maxDb = p->spec.maxDb;
        *stepDb = p->spec.stepDb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLevel(UINT channel, float* levelDb) override {
        CoreAudioCall call("IAudioVolumeLevel::GetLevel", self(), device_);
        if (call.failed) return call.hr;
        PartRec* p = partLocked(gen_, part_);
        if (!p) return E_FAIL;
        if (!levelDb) return E_POINTER;
        if (channel >= p->levels.size()) return E_INVALIDARG;
        *levelDb = p->levels[channel];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetLevel(UINT channel, float levelDb, LPCGUID context) override {
        CoreAudioCall call("IAudioVolumeLevel::SetLevel", self(), device_);
        if (call.failed) return call.hr;
        PartRec* p = partLocked(gen_, part_);
        if (!p) return E_FAIL;
        if (channel >= p->levels.size()) return E_INVALIDARG;
        // An out-of-range level is not an error but is pulled to the nearest limit: with a range
        // of -60 to 0 dB, a request for 6 stores 0 and one for -75 stores -60. The value is not
        // rounded to stepDb.
        p->levels[channel] = clamp(*p, levelDb);
        noteSet(*p, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetLevelUniform(float levelDb, LPCGUID context) override {
        CoreAudioCall call("IAudioVolumeLevel::SetLevelUniform", self(), device_);
        if (call.failed) return call.hr;
        PartRec* p = partLocked(gen_, part_);
        if (!p) return E_FAIL;
        // With no channels the loop does nothing, yet the call still succeeds and is counted.
        for (float& l : p->levels) l = clamp(*p, levelDb);
        noteSet(*p, context);
        return S_OK;
    }

private:
    // Applies the minimum first and the maximum last, so the result does not exceed maxDb.
    static float clamp(const PartRec& p, float v) { return std::min(std::max(v, p.spec.minDb), p.spec.maxDb); }
    // A null context overwrites the previous one with GUID_NULL, so lastContext describes the
    // latest accepted call and not the latest one that supplied a context.
    static void noteSet(PartRec& p, LPCGUID context) {
        ++p.setCalls;
        p.lastContext = context ? *context : GUID_NULL;
    }
    const void* self() const { return static_cast<const IAudioVolumeLevel*>(this); }
    // One pointer serves all three IIDs because IAudioVolumeLevel derives from IPerChannelDbLevel,
    // which derives from IUnknown.
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IPerChannelDbLevel || iid == IID_IAudioVolumeLevel)
            return static_cast<IAudioVolumeLevel*>(this);
        return nullptr;
    }

    uint64_t gen_;
    int part_;
    GUID device_;
};

// Describes a control's type. The IID is copied in at creation, so GetIID does not consult the
// graph and keeps answering after a reset.
class ControlInterface final : public IControlInterface, public ComObjectBase {
public:
    ControlInterface(GUID iid, GUID device) : iid_(iid), device_(device) {}
    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetIID(GUID* iid) override {
        CoreAudioCall call("IControlInterface::GetIID", static_cast<IControlInterface*>(this), device_);
        if (call.failed) return call.hr;
        if (!iid) return E_POINTER;
        *iid = iid_;
        return S_OK;
    }

private:
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IControlInterface) return static_cast<IControlInterface*>(this);
        return nullptr;
    }
    GUID iid_;
    GUID device_;
};

// The IPart side shared by subunits and connectors. `part` is -1 for a
// connector (no controls).
class PartBase : public IPart, public ComObjectBase {
public:
    PartBase(uint64_t gen, int node, int part, GUID device) : gen_(gen), node_(node), part_(part), device_(device) {}

    HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT* count) override {
        CoreAudioCall call("IPart::GetControlInterfaceCount", static_cast<IPart*>(this), device_);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        // Null for a connector or a stale part, and both then report zero controls with S_OK
        // instead of an error.
        PartRec* p = partLocked(gen_, part_);
        *count = p && p->spec.hasControl ? 1u : 0u;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetControlInterface(UINT index, IControlInterface** control) override {
        // The output is cleared before the call can fail, so a caller that ignores the result does
        // not find an old pointer there.
        if (control) *control = nullptr;
        CoreAudioCall call("IPart::GetControlInterface", static_cast<IPart*>(this), device_);
        if (call.failed) return call.hr;
        if (!control) return E_POINTER;
        PartRec* p = partLocked(gen_, part_);
        // A part has at most one control, so index 0 is the sole valid one.
        if (!p || !p->spec.hasControl || index != 0) return E_INVALIDARG;
        *control = new ControlInterface(controlOf(p->spec), device_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTopologyObject(IDeviceTopology** topology) override {
        if (topology) *topology = nullptr;
        bool none = false;
        // Locks explicitly instead of using CoreAudioCall because faultLocked is also asked for
        // the none flag. When that is set, hr is returned with *topology still null, which can
        // pair a success code with no object.
        std::lock_guard<std::mutex> lock(core().m);
        HRESULT hr = S_OK;
        if (faultLocked("IPart::GetTopologyObject", static_cast<IPart*>(this), device_, &hr, &none)) return hr;
        if (none) return hr;
        if (!topology) return E_POINTER;
        return topologyObjectLocked(gen_, node_, topology);
    }
    // Creates a VolumeLevel if the part's control is a volume level. A part whose control is
    // IID_IAudioMute still lists it through GetControlInterface, but activating it here gives
    // E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE Activate(DWORD, REFIID iid, void** object) override {
        if (object) *object = nullptr;
        CoreAudioCall call("IPart::Activate", static_cast<IPart*>(this), device_);
        if (call.failed) return call.hr;
        if (!object) return E_POINTER;
        PartRec* p = partLocked(gen_, part_);
        if (!p || !p->spec.hasControl || controlOf(p->spec) != IID_IAudioVolumeLevel ||
            (iid != IID_IAudioVolumeLevel && iid != IID_IPerChannelDbLevel))
            return E_NOINTERFACE;
        *object = static_cast<IAudioVolumeLevel*>(new VolumeLevel(gen_, part_, device_));
        return S_OK;
    }

protected:
    uint64_t gen_;
    int node_;
    int part_;
    GUID device_;
};

// Inherits IUnknown twice, through ISubunit and through IPart, so the overrides below give both
// bases one reference count.
class Subunit final : public ISubunit, public PartBase {
public:
    using PartBase::PartBase;
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        CoreAudioCall call("ISubunit::QueryInterface", static_cast<ISubunit*>(this), device_);
        if (call.failed) return call.hr;
        // IUnknown must come from the same base whichever interface is queried, because COM
        // clients compare IUnknown pointers to tell whether two interfaces belong to one object.
        if (iid == IID_IUnknown || iid == IID_ISubunit)
            *object = static_cast<ISubunit*>(this);
        else if (iid == IID_IPart)
            *object = static_cast<IPart*>(this);
        else
            return E_NOINTERFACE;
        addRef();
        return S_OK;
    }
};

class Connector final : public IConnector, public PartBase {
public:
    Connector(uint64_t gen, int node, int connector, GUID device)
        : PartBase(gen, node, -1, device), connector_(connector) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        CoreAudioCall call("IConnector::QueryInterface", static_cast<IConnector*>(this), device_);
        if (call.failed) return call.hr;
        if (iid == IID_IUnknown || iid == IID_IConnector)
            *object = static_cast<IConnector*>(this);
        else if (iid == IID_IPart)
            *object = static_cast<IPart*>(this);
        else
            return E_NOINTERFACE;
        addRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsConnected(BOOL* connected) override {
        CoreAudioCall call("IConnector::IsConnected", static_cast<IConnector*>(this), device_);
        if (call.failed) return call.hr;
        if (!connected) return E_POINTER;
        *connected = peerLocked() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** other) override {
        if (other) *other = nullptr;
        CoreAudioCall call("IConnector::GetConnectedTo", static_cast<IConnector*>(this), device_);
        if (call.failed) return call.hr;
        if (!other) return E_POINTER;
        const ConnectorRec* peer = peerLocked();
        if (!peer) return E_NOTFOUND;
        // peerLocked returns the peer's record, which does not contain its own number, so the
        // number is read from this side of the link.
        int peerNo = graphs().connectors[connector_].peer;
        *other = new Connector(gen_, peer->node, peerNo, deviceOfNodeLocked(gen_, peer->node));
        return S_OK;
    }

private:
    // Returns the record at the other end, or null if this connector is stale, out of range or
    // unconnected. The callers hold the lock.
    const ConnectorRec* peerLocked() const {
        Graphs& g = graphs();
        if (gen_ != g.generation || connector_ < 0 || connector_ >= static_cast<int>(g.connectors.size()))
            return nullptr;
        int peer = g.connectors[connector_].peer;
        return peer < 0 ? nullptr : &g.connectors[peer];
    }
    int connector_;
};

// View of one node. At most one is registered per node through NodeRec::live, so a client that
// reaches a node by different routes gets the same object.
class TopologyObject final : public IDeviceTopology, public ComObjectBase {
public:
    TopologyObject(uint64_t gen, int node, GUID device) : gen_(gen), node_(node), device_(device) {}
    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* count) override {
        CoreAudioCall call("IDeviceTopology::GetConnectorCount", self(), device_);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        NodeRec* n = nodeLocked(gen_, node_);
        *count = n ? static_cast<UINT>(n->connectors.size()) : 0u;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) override {
        if (connector) *connector = nullptr;
        CoreAudioCall call("IDeviceTopology::GetConnector", self(), device_);
        if (call.failed) return call.hr;
        if (!connector) return E_POINTER;
        NodeRec* n = nodeLocked(gen_, node_);
        // A stale object has a count of zero, so each index is refused, in line with
        // GetConnectorCount.
        if (!n || index >= n->connectors.size()) return E_INVALIDARG;
        *connector = new Connector(gen_, node_, n->connectors[index], device_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT* count) override {
        CoreAudioCall call("IDeviceTopology::GetSubunitCount", self(), device_);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        NodeRec* n = nodeLocked(gen_, node_);
        *count = n ? static_cast<UINT>(n->parts.size()) : 0u;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubunit(UINT index, ISubunit** subunit) override {
        if (subunit) *subunit = nullptr;
        CoreAudioCall call("IDeviceTopology::GetSubunit", self(), device_);
        if (call.failed) return call.hr;
        if (!subunit) return E_POINTER;
        NodeRec* n = nodeLocked(gen_, node_);
        if (!n || index >= n->parts.size()) return E_INVALIDARG;
        *subunit = new Subunit(gen_, node_, n->parts[index], device_);
        return S_OK;
    }

protected:
    void lastRelease() override {
        // Takes core().m itself, and std::mutex is not recursive, so the last reference must not
        // be dropped by code that already holds the lock.
        std::lock_guard<std::mutex> lock(core().m);
        NodeRec* n = nodeLocked(gen_, node_);
        // The comparison keeps a dying object from clearing the entry of another one registered
        // for the node. After a reset the lookup gives null and nothing is touched.
        if (n && n->live == this) n->live = nullptr;
    }

private:
    const void* self() const { return static_cast<const IDeviceTopology*>(this); }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IDeviceTopology) return static_cast<IDeviceTopology*>(this);
        return nullptr;
    }
    uint64_t gen_;
    int node_;
    GUID device_;
};

// Hands out the node's live object with an extra reference, or creates and registers one. Both
// paths leave the caller owning one reference that it must release.
HRESULT topologyObjectLocked(uint64_t gen, int node, IDeviceTopology** out) {
    NodeRec* n = nodeLocked(gen, node);
    if (!n) return E_FAIL;
    if (n->live) {
        n->live->AddRef();
    } else {
        n->live = new TopologyObject(gen, node, n->device);
    }
    *out = n->live;
    return S_OK;
}

}  // namespace

// IMMDevice::Activate(IID_IDeviceTopology); expects core().m to be held.
HRESULT createDeviceTopologyLocked(const GUID& device, void** object) {
    Graphs& g = graphs();
    auto it = g.endpoints.find(device);
    if (it == g.endpoints.end()) return E_NOINTERFACE;
    IDeviceTopology* topology = nullptr;
    // On failure topology stays null and is stored as such, whereas the E_NOINTERFACE return above
    // leaves *object untouched.
    HRESULT hr = topologyObjectLocked(g.generation, it->second, &topology);
    *object = topology;
    return hr;
}

}  // namespace detail

using detail::core;
using detail::graphs;

void Topology::reset() {
    std::lock_guard<std::mutex> lock(core().m);
    auto& g = graphs();
    g.nodes.clear();
    g.parts.clear();
    g.connectors.clear();
    g.endpoints.clear();
    // Must go with the clearing: without it an old object's index would match a record of the next
    // graph. Live topology objects are not released here, since their clients own them.
    ++g.generation;
}

// Returns the node number that the other setup calls expect, counting from 0 after each reset.
int Topology::addNode(const GUID& device) {
    std::lock_guard<std::mutex> lock(core().m);
    auto& g = graphs();
    g.nodes.emplace_back();
    g.nodes.back().device = device;
    return static_cast<int>(g.nodes.size()) - 1;
}

void Topology::setEndpointTopology(const GUID& device, int node) {
    std::lock_guard<std::mutex> lock(core().m);
    // A later call for the same device replaces the mapping. The node number is not checked here;
    // an invalid one shows up as E_FAIL on activation.
    graphs().endpoints[device] = node;
}

int Topology::addPart(int node, const TopologyPartSpec& spec) {
    std::lock_guard<std::mutex> lock(core().m);
    auto& g = graphs();
    detail::PartRec p;
    p.node = node;
    p.spec = spec;
    // Each channel starts at the same level: 2 channels at -6 dB give {-6, -6}. The starting value
    // is stored as given, without clamping.
    p.levels.assign(spec.channels, spec.levelDb);
    g.parts.push_back(p);
    int id = static_cast<int>(g.parts.size()) - 1;
    // at() throws std::out_of_range for an unknown node.
    g.nodes.at(node).parts.push_back(id);
    return id;
}

// Adds an unconnected connector, for which IsConnected reports FALSE and GetConnectedTo returns
// E_NOTFOUND. A linked pair comes from connect() instead, which adds its own two records.
void Topology::addConnector(int node) {
    std::lock_guard<std::mutex> lock(core().m);
    auto& g = graphs();
    g.connectors.push_back({node, -1});
    g.nodes.at(node).connectors.push_back(static_cast<int>(g.connectors.size()) - 1);
}

void Topology::connect(int nodeA, int nodeB) {
    std::lock_guard<std::mutex> lock(core().m);
    auto& g = graphs();
    int a = static_cast<int>(g.connectors.size());
    // The first record names a + 1 before that record exists; the lock hides this half-built pair
    // from other threads.
    g.connectors.push_back({nodeA, a + 1});
    g.connectors.push_back({nodeB, a});
    g.nodes.at(nodeA).connectors.push_back(a);
    g.nodes.at(nodeB).connectors.push_back(a + 1);
}

std::vector<float> Topology::levels(int part) {
    std::lock_guard<std::mutex> lock(core().m);
    // Returns a copy made under the lock, so the caller's vector does not follow later changes.
    return graphs().parts.at(part).levels;
}

uint64_t Topology::setLevelCalls(int part) {
    std::lock_guard<std::mutex> lock(core().m);
    return graphs().parts.at(part).setCalls;
}

GUID Topology::lastEventContext(int part) {
    std::lock_guard<std::mutex> lock(core().m);
    return graphs().parts.at(part).lastContext;
}

}  // namespace kivsim
