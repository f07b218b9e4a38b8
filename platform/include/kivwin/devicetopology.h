// Device topology of an endpoint: IMMDevice::Activate(IID_IDeviceTopology)
// hands out the endpoint's topology; its connectors lead to the topologies
// of the adapter (and back), its subunits are parts with control
// interfaces such as IAudioVolumeLevel. kivsim/topology.h builds the graphs.
#pragma once

#include "kivwin/com.h"

struct IDeviceTopology;

struct IControlInterface : IUnknown {
    // The interface id that IPart::Activate gives for this control.
    virtual HRESULT STDMETHODCALLTYPE GetIID(GUID* iid) = 0;

protected:
    ~IControlInterface() = default;
};

struct IPart : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetControlInterface(UINT index, IControlInterface** control) = 0;
    // The topology the part belongs to (the same object while any reference lives).
    virtual HRESULT STDMETHODCALLTYPE GetTopologyObject(IDeviceTopology** topology) = 0;
    // E_NOINTERFACE for an interface the part has no control for.
    virtual HRESULT STDMETHODCALLTYPE Activate(DWORD context, REFIID iid, void** object) = 0;

protected:
    ~IPart() = default;
};

// Every subunit also answers for IPart.
struct ISubunit : IUnknown {
protected:
    ~ISubunit() = default;
};

// Every connector also answers for IPart.
struct IConnector : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsConnected(BOOL* connected) = 0;
    // E_NOTFOUND when the connector is not connected.
    virtual HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** other) = 0;

protected:
    ~IConnector() = default;
};

struct IDeviceTopology : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* count) = 0;
    // E_INVALIDARG past the end.
    virtual HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubunit(UINT index, ISubunit** subunit) = 0;

protected:
    ~IDeviceTopology() = default;
};

// Levels in decibels per channel, in the part's range (values outside it are
// clamped to it).
struct IPerChannelDbLevel : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* channels) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLevelRange(UINT channel, float* minDb, float* maxDb, float* stepDb) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLevel(UINT channel, float* levelDb) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLevel(UINT channel, float levelDb, LPCGUID eventContext) = 0;
    // Sets every channel to the level.
    virtual HRESULT STDMETHODCALLTYPE SetLevelUniform(float levelDb, LPCGUID eventContext) = 0;

protected:
    ~IPerChannelDbLevel() = default;
};

struct IAudioVolumeLevel : IPerChannelDbLevel {
protected:
    ~IAudioVolumeLevel() = default;
};

KIVWIN_API extern const IID IID_IDeviceTopology;
KIVWIN_API extern const IID IID_IPart;
KIVWIN_API extern const IID IID_ISubunit;
KIVWIN_API extern const IID IID_IConnector;
KIVWIN_API extern const IID IID_IControlInterface;
KIVWIN_API extern const IID IID_IPerChannelDbLevel;
KIVWIN_API extern const IID IID_IAudioVolumeLevel;
// A control interface the layer's parts may carry besides volume levels.
KIVWIN_API extern const IID IID_IAudioMute;
