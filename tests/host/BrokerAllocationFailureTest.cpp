// Allocation failures inside the broker operations, injected at every
// allocation in turn: the error reaches the caller, the broker mutex is free
// afterwards, nothing is half-registered and no instance leaks.
#include <gtest/gtest.h>

#include <new>

#include "common/AllocationFailure.h"
#include "TestThing.h"
#include "kivhost/ObjBase.h"

using kivtest::arm;
using kivtest::disarm;

namespace {

// Creations and destructions of Thing. The GetObject test zeroes both before each attempt and
// compares them after a failure; a difference is a leaked instance.
int g_created = 0;
int g_destroyed = 0;

class Thing : public ITestThing {
public:
    // Counts in the body, after the label is in place, so a construction that fails earlier is not
    // counted as an instance.
    explicit Thing(std::string label) : label_(std::move(label)) { ++g_created; }
    ~Thing() override { ++g_destroyed; }
    std::string label() const override { return label_; }

private:
    std::string label_;
};

// The closure owns its text. The pointer goes through ITestThing before it becomes void*, because
// destroyThing casts back to that type and a void* round trip is only valid for the same type.
Framework::ClassCreator makeCreator(const char* label) {
    std::string text = label;
    return [text] { return static_cast<void*>(static_cast<ITestThing*>(new Thing(text))); };
}

void destroyThing(void* p) { delete static_cast<ITestThing*>(p); }

// Uses try_lock so that a mutex left locked shows as a failed check instead of hanging the test.
bool mutexIsFree(Framework::ObjBase& broker) {
    if (!broker.mutex.try_lock()) return false;
    broker.mutex.unlock();
    return true;
}

// Returns an empty string when the name has no entry. Otherwise it copies the shared entry under
// the lock and runs the creator after letting go, bypassing the broker's instances, so it deletes
// the object itself.
std::string registeredLabel(Framework::ObjBase& broker, const std::wstring& name) {
    std::shared_ptr<Framework::ObjBase::ClassInfo> info;
    {
        std::lock_guard<std::mutex> lock(broker.mutex);
        auto it = broker.factories.find(name);
        if (it == broker.factories.end()) return "";
        info = it->second;
    }
    auto* object = static_cast<ITestThing*>(info->creator());
    std::string label = object->label();
    delete object;
    return label;
}

TEST(BrokerAllocationFailure, RegisterClass) {
    auto broker = Framework::GetObjBase();
    struct Case {
        const char* what;
        bool earlierRegistration;
    } cases[] = {{"new name", false}, {"name registered before", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = L"kivtest.dll@Faults.Register";
        Framework::RegistrationToken earlier;
        if (c.earlierRegistration) earlier = broker->registerClass(name, makeCreator("earlier"), destroyThing);
        int failures = 0;
        // Fails the first allocation, then the second and so on, until a registration gets
        // through; that attempt makes its checks and ends the loop. The bound only stops a run
        // that never succeeds.
        for (long n = 1; n < 100; ++n) {
            // Built before arming, so that their own allocations are not among those counted.
            Framework::ClassCreator creator = makeCreator("new");
            Framework::ClassDestroyer destroyer = destroyThing;
            Framework::RegistrationToken token;
            bool failed = false;
            arm(n);
            try {
                token = broker->registerClass(name, std::move(creator), std::move(destroyer));
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            // Disarmed before any check, since the checks and their messages may allocate.
            disarm();
            ASSERT_TRUE(mutexIsFree(*broker)) << "allocation " << n;
            if (!failed) {
                EXPECT_EQ(registeredLabel(*broker, name), "new");
                token.reset();
                EXPECT_EQ(registeredLabel(*broker, name), "");
                break;
            }
            ++failures;
            // Either nothing changed or the name was unregistered again; the
            // new registration is never left in place without its token.
            std::string label = registeredLabel(*broker, name);
            EXPECT_TRUE(label == "" || (c.earlierRegistration && label == "earlier")) << label << " at " << n;
            if (c.earlierRegistration && label.empty()) {
                // The old token goes first. In a plain assignment the new registration would be
                // made before the old token was released, and that release would remove the name
                // again.
                earlier.reset();
                earlier = broker->registerClass(name, makeCreator("earlier"), destroyThing);
            }
        }
        // Without at least one failure the injection never took effect and the test proved
        // nothing.
        EXPECT_GT(failures, 0);
        earlier.reset();
        broker->unregisterClass(name);
    }
}

TEST(BrokerAllocationFailure, GetObject) {
    auto broker = Framework::GetObjBase();
    const std::wstring name = L"kivtest.dll@Faults.Get";
    auto token = broker->registerClass(name, makeCreator("object"), destroyThing);
    int failures = 0;
    for (long n = 1; n < 100; ++n) {
        g_created = g_destroyed = 0;
        // Declared outside the try block so that the success branch can inspect and release it.
        std::shared_ptr<ITestThing> object;
        bool failed = false;
        arm(n);
        try {
            object = broker->getObject<ITestThing>(name);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        disarm();
        ASSERT_TRUE(mutexIsFree(*broker)) << "allocation " << n;
        if (!failed) {
            ASSERT_TRUE(object);
            EXPECT_EQ(object->label(), "object");
            object.reset();
            EXPECT_EQ(g_created, 1);
            EXPECT_EQ(g_destroyed, 1);
            break;
        }
        ++failures;
        EXPECT_EQ(g_created, g_destroyed) << "an instance made before the failure is destroyed, at " << n;
        std::lock_guard<std::mutex> lock(broker->mutex);
        auto it = broker->instances.find(name);
        // An expired entry may stay behind, since it no longer leads to an object.
        EXPECT_TRUE(it == broker->instances.end() || it->second.expired());
    }
    EXPECT_GT(failures, 2);
}

}  // namespace
