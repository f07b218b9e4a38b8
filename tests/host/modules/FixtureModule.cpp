// A loadable module that registers one class when it is loaded.
#include "TestThing.h"
#include "kivhost/ObjBase.h"

namespace {

class FixtureThing : public ITestThing {
public:
    std::string label() const override { return "fixture"; }
};

const Framework::RegistrationToken g_token = Framework::GetObjBase()->registerClass(
    L"kivtest_fixture.dll@Fixture.Thing",
    [] { return static_cast<void*>(static_cast<ITestThing*>(new FixtureThing())); },
    [](void* p) { delete static_cast<ITestThing*>(p); });

}  // namespace
