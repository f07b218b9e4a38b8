// The broker operations as the module carries them out on the host's broker.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "TestThing.h"
#include "kivhost/ObjBase.h"
#include "kivsim/modules.h"
#include "kivwin/libloader.h"

namespace {

// Held by reference in creators and objects, so a Counters has to outlive every object made with
// it; the tests declare it before their tokens and objects.
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

class CountedThing : public ITestThing {
public:
    CountedThing(Counters& c, std::string label) : counters_(c), label_(std::move(label)) { ++counters_.created; }
    ~CountedThing() override { ++counters_.destroyed; }
    std::string label() const override { return label_; }

private:
    Counters& counters_;
    std::string label_;
};

// Captures the counters by reference but the label by value, so the label passed in may be a
// temporary.
Framework::ClassCreator creatorFor(Counters& c, const std::string& label) {
    return [&c, label] { return static_cast<void*>(static_cast<ITestThing*>(new CountedThing(c, label))); };
}

// Casts back to ITestThing, the type creatorFor converted from, and relies on its virtual
// destructor to reach CountedThing.
Framework::ClassDestroyer destroyer() {
    return [](void* p) { delete static_cast<ITestThing*>(p); };
}

// The broker is shared by all tests in the process, so they register under names of their own. The
// terminating flag is global too and is put back on both sides of each test, in case a failed one
// left it set.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Modules::clearMessageBoxes();
        Framework::SetAboutToTerminate(false);
    }
    void TearDown() override { Framework::SetAboutToTerminate(false); }

    std::shared_ptr<Framework::ObjBase> broker = Framework::GetObjBase();
};

// Takes the broker's mutex itself, so it must not be called with that mutex already held.
bool hasFactory(const std::wstring& name) {
    auto broker = Framework::GetObjBase();
    std::lock_guard<std::mutex> lock(broker->mutex);
    return broker->factories.count(name) != 0;
}

// The system's text brings its own line end. With the newline that follows in the message, an
// empty line separates the error from the advice to try again.
const wchar_t kNotFoundText[] = L"The specified module could not be found.\r\n";

std::wstring loadFailureText(const std::wstring& module) {
    return L"Tolvek could not load " + module + L".\nError: " + kNotFoundText +
           L"\nPlease try again later or reinstall the product";
}

// One lookup and its visible effects: the object, whether a module load was attempted, and the
// message box if there is one.
struct LookupCase {
    const char* what;
    std::wstring name;
    bool found;
    std::string label;          // of the object found
    bool loadTried;             // the thread's last error was touched
    std::wstring messageModule; // module named in the message box; none when `message` is false
    bool message;
};

// A registered name is answered directly. Otherwise the part before the at sign names a module to
// load, after which the class is looked for again. Only a failed load shows a message; a module
// that loads without registering the class gives a silent null.
TEST_F(BrokerTest, LookupOutcomes) {
    Counters counters;
    Framework::RegistrationToken token =
        broker->registerClass(L"kivtest_registered.dll@Broker.Registered", creatorFor(counters, "registered"), destroyer());

    const LookupCase cases[] = {
        {"registered class", L"kivtest_registered.dll@Broker.Registered", true, "registered", false, L"", false},
        {"no at sign: no load, no message", L"Broker.NeverRegistered", false, "", false, L"", false},
        {"leading at sign: empty module name", L"@Broker.Nothing", false, "", true, L"", true},
        {"module missing", L"kivtest_missing.dll@Broker.X", false, "", true, L"kivtest_missing.dll", true},
        {"module loads, registers nothing", L"kivtest_empty.dll@Broker.X", false, "", true, L"", false},
        {"module loads and registers", L"kivtest_fixture.dll@Fixture.Thing", true, "fixture", true, L"", false},
        {"module loads, other class asked", L"kivtest_fixture.dll@Fixture.Other", false, "", true, L"", false},
        {"path in module name", L"../lib/kivtest_fixture.dll@Fixture.Thing", false, "", true, L"../lib/kivtest_fixture.dll",
         true},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        kivsim::Modules::clearMessageBoxes();
        // Planted as the last error before each lookup; any other value afterwards shows that a
        // load was tried, whether or not it succeeded.
        const DWORD sentinel = 0xBEEF;
        SetLastError(sentinel);
        std::shared_ptr<ITestThing> object = broker->getObject<ITestThing>(c.name);
        EXPECT_EQ(object != nullptr, c.found);
        if (object) {
            EXPECT_EQ(object->label(), c.label);
        }
        EXPECT_EQ(GetLastError() != sentinel, c.loadTried);
        auto boxes = kivsim::Modules::messageBoxes();
        if (c.message) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, loadFailureText(c.messageModule));
            EXPECT_EQ(boxes[0].caption, L"ERROR");
            EXPECT_EQ(boxes[0].type, MB_OK);
            EXPECT_FALSE(boxes[0].hasOwner);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
}

// The broker does not keep an instance alive, it only shares one that somebody holds. Two lookups
// give one object; it goes with the second release, and the third lookup makes another, so created
// reaches 2.
TEST_F(BrokerTest, SameInstanceWhileHeldNewOneAfterRelease) {
    Counters counters;
    const std::wstring name = L"kivtest.dll@Broker.Held";
    auto token = broker->registerClass(name, creatorFor(counters, "held"), destroyer());
    EXPECT_EQ(counters.created, 0) << "registering makes no instance";

    auto first = broker->getObject<ITestThing>(name);
    auto second = broker->getObject<ITestThing>(name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(counters.created, 1);

    first.reset();
    EXPECT_EQ(counters.destroyed, 0) << "still held";
    second.reset();
    EXPECT_EQ(counters.destroyed, 1);
    {
        std::lock_guard<std::mutex> lock(broker->mutex);
        EXPECT_EQ(broker->instances.count(name), 0u) << "the released instance's entry is erased";
    }

    auto third = broker->getObject<ITestThing>(name);
    ASSERT_TRUE(third);
    EXPECT_EQ(counters.created, 2);
}

// An instance is tied to the destroyer it was created with. Registering again replaces the creator
// for future instances but leaves the live one in place, so "old" is still handed out and ends in
// the old destroyer; only then does a lookup give "new".
TEST_F(BrokerTest, ReRegistrationKeepsTheDestroyerOfEarlierInstances) {
    Counters oldCounters, newCounters;
    std::atomic<int> oldDestroyer{0}, newDestroyer{0};
    const std::wstring name = L"kivtest.dll@Broker.Replaced";
    auto oldToken = broker->registerClass(name, creatorFor(oldCounters, "old"), [&](void* p) {
        ++oldDestroyer;
        delete static_cast<ITestThing*>(p);
    });
    auto before = broker->getObject<ITestThing>(name);
    auto newToken = broker->registerClass(name, creatorFor(newCounters, "new"), [&](void* p) {
        ++newDestroyer;
        delete static_cast<ITestThing*>(p);
    });

    // The pointer returned here is a temporary that ends with the statement, which leaves before
    // as the only owner for the reset below.
    EXPECT_EQ(broker->getObject<ITestThing>(name)->label(), "old") << "the live instance is still handed out";
    before.reset();
    EXPECT_EQ(oldDestroyer, 1);
    EXPECT_EQ(newDestroyer, 0);

    auto after = broker->getObject<ITestThing>(name);
    EXPECT_EQ(after->label(), "new");
    after.reset();
    EXPECT_EQ(newDestroyer, 1);
    EXPECT_EQ(oldDestroyer, 1);

    // Releasing the replaced registration's token removes the name's current entry.
    oldToken.reset();
    // The new token is still held at this point: tokens release by name, not by the registration
    // they came from.
    EXPECT_FALSE(hasFactory(name));
    EXPECT_FALSE(broker->getObject<ITestThing>(name));
}

// Copies of a token share one registration, and only the last release acts. With the terminating
// flag set, that release leaves the entry in place.
TEST_F(BrokerTest, TokenReleaseUnregistersUnlessTerminating) {
    struct Case {
        const char* what;
        bool terminating;
        bool staysRegistered;
    } cases[] = {{"running", false, false}, {"terminating", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Counters counters;
        const std::wstring name = L"kivtest.dll@Broker.Token";
        auto token = broker->registerClass(name, creatorFor(counters, "t"), destroyer());
        auto copy = token;
        EXPECT_TRUE(token);
        token.reset();
        EXPECT_TRUE(hasFactory(name)) << "a copy of the token still holds the registration";
        // Set just around the last release, so that the flag affects nothing else in the test.
        Framework::SetAboutToTerminate(c.terminating);
        copy.reset();
        Framework::SetAboutToTerminate(false);
        EXPECT_EQ(hasFactory(name), c.staysRegistered);
        // In the terminating case the entry is still there, and its creator refers to counters
        // that end with this pass of the loop.
        broker->unregisterClass(name);
    }
}

// Works only if the broker calls creators and destroyers without holding its mutex: std::mutex is
// not recursive, so a nested lookup on the same thread would otherwise lock up.
TEST_F(BrokerTest, CreatorsAndDestroyersMayUseTheBroker) {
    Counters inner;
    const std::wstring innerName = L"kivtest.dll@Broker.Inner";
    const std::wstring outerName = L"kivtest.dll@Broker.Outer";
    auto innerToken = broker->registerClass(innerName, creatorFor(inner, "inner"), destroyer());

    struct Outer : ITestThing {
        std::shared_ptr<ITestThing> held;
        std::string label() const override { return "outer+" + held->label(); }
    };
    std::atomic<int> outerDestroyed{0};
    auto outerToken = broker->registerClass(
        outerName,
        [&] {
            auto* o = new Outer();
            o->held = Framework::GetObjBase()->getObject<ITestThing>(innerName);  // lookup inside a creator
            return static_cast<void*>(static_cast<ITestThing*>(o));
        },
        [&](void* p) {
            // A destroyer that looks up and releases objects itself.
            auto again = Framework::GetObjBase()->getObject<ITestThing>(innerName);
            // Outer lets go of the inner object here, but again still holds it. The inner object
            // is destroyed when this lambda returns, so its release runs nested inside the outer
            // one. The lookup above found the live instance, hence one creation and one
            // destruction in total.
            delete static_cast<ITestThing*>(p);
            ++outerDestroyed;
        });

    auto outer = broker->getObject<ITestThing>(outerName);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->label(), "outer+inner");
    outer.reset();
    EXPECT_EQ(outerDestroyed, 1);
    EXPECT_EQ(inner.created, 1);
    EXPECT_EQ(inner.destroyed, 1);
}

// The creator throws on its first call and succeeds on its second. The error must reach the caller
// and leave no instance entry, while the registration survives, so the same name works on the next
// lookup.
TEST_F(BrokerTest, CreatorErrorPropagatesAndStoresNothing) {
    const std::wstring name = L"kivtest.dll@Broker.Throws";
    int calls = 0;
    Counters counters;
    auto token = broker->registerClass(
        name,
        [&]() -> void* {
            if (++calls == 1) throw std::runtime_error("no memory for it");
            return static_cast<void*>(static_cast<ITestThing*>(new CountedThing(counters, "second")));
        },
        [](void* p) { delete static_cast<ITestThing*>(p); });
    EXPECT_THROW(broker->getObject<ITestThing>(name), std::runtime_error);
    {
        std::lock_guard<std::mutex> lock(broker->mutex);
        EXPECT_EQ(broker->instances.count(name), 0u);
    }
    auto object = broker->getObject<ITestThing>(name);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->label(), "second");
}

// A refusal is reported by a token that tests false, not by an exception, and the name gets no
// factory.
TEST_F(BrokerTest, RegistrationWithoutBothFunctionsIsRefused) {
    Counters counters;
    const std::wstring name = L"kivtest.dll@Broker.Incomplete";
    EXPECT_FALSE(broker->registerClass(name, Framework::ClassCreator(), destroyer()));
    EXPECT_FALSE(broker->registerClass(name, creatorFor(counters, "x"), Framework::ClassDestroyer()));
    EXPECT_FALSE(hasFactory(name));
}

TEST_F(BrokerTest, LoadFailureMessageForms) {
    // Longer by itself than the 255 characters the message can hold.
    const std::wstring longName(400, L'm');
    struct Case {
        const char* what;
        std::wstring module;
        DWORD code;
        std::wstring expected;
    } cases[] = {
        {"code with a system text", L"voice.dll", ERROR_MOD_NOT_FOUND, loadFailureText(L"voice.dll")},
        {"code without a system text", L"voice.dll", 4000,
         L"Tolvek could not load voice.dll (Error code: 4000).\nPlease try again later or reinstall the product"},
        {"too long: cut to the buffer", longName, ERROR_MOD_NOT_FOUND, (L"Tolvek could not load " + longName).substr(0, 255)},
        {"too long, no system text", longName, 4000, (L"Tolvek could not load " + longName).substr(0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivsim::Modules::clearMessageBoxes();
        // Called directly with a chosen code, so both forms can be checked without a module that
        // really fails to load.
        Framework::showLoadFailure(c.module, c.code);
        auto boxes = kivsim::Modules::messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.expected);
        EXPECT_EQ(boxes[0].caption, L"ERROR");
    }
}

}  // namespace
