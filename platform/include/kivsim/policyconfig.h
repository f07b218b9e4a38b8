// Control of the layer's policy configuration objects (kivwin/policyconfig.h).
//
// SetDefaultEndpoint on either form makes a present, active render endpoint
// the default for the role, records the call and raises
// OnDefaultDeviceChanged(eRender, role, id) at the registered endpoint
// clients. The console role's default is the render default of
// kivsim/devices.h (the one DirectSound, winmm and the device enumerator
// report); the other two roles are kept here and follow the console default
// until they are set.
//
// Usage:
//   kivsim::PolicyConfig::reset();
//   ... the module sets the default playback device ...
//   EXPECT_EQ(kivsim::PolicyConfig::defaultRender(eCommunications), usb);
//   auto calls = kivsim::PolicyConfig::calls();   // oldest first
//
// Fault names: "IPolicyConfigVista::SetDefaultEndpoint" and
// "IPolicyConfig::SetDefaultEndpoint" (a rule's device is the endpoint the
// id names); creation fails through "CoCreateInstance" rules as any class.
#pragma once

#include <string>
#include <vector>

#include "kivwin/mmdevice.h"
#include "kivwin/types.h"

namespace kivsim {

enum class PolicyForm { Vista = 0, Windows7 = 1 };

struct PolicyCall {
    PolicyForm form = PolicyForm::Windows7;
    std::wstring endpointId;
    ERole role = eConsole;
    HRESULT result = S_OK;
};

class KIVWIN_API PolicyConfig {
public:
    // Forgets the calls and the roles' own defaults; both classes registered.
    static void reset();
    // Registers or unregisters both classes (CoCreateInstance then gives
    // REGDB_E_CLASSNOTREG).
    static void setAvailable(bool available);
    // Every SetDefaultEndpoint call, also the failed ones.
    static std::vector<PolicyCall> calls();
    // The role's default render device (GUID_NULL when none).
    static GUID defaultRender(ERole role);
};

}  // namespace kivsim
