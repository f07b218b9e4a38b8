// The shape every load-time registration of the module takes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "host/ClassRegistration.h"
#include "host/SocketLibrary.h"
#include "kivhost/Logger.h"

namespace {

int g_destroyed = 0;

class IService {
public:
    virtual ~IService() = default;
    virtual int value() const = 0;
};

class Unrelated {
public:
    virtual ~Unrelated() = default;
    long padding[4] = {1, 2, 3, 4};
};

// The interface is not the first base: deleting through the untyped pointer,
// or through the wrong base, would free the wrong address.
class Service : public Unrelated, public IService {
public:
    ~Service() override { ++g_destroyed; }
    int value() const override { return 7; }
};

// No user-written constructor: value-initialisation zeroes every field.
struct PlainService : IService {
    int counter;
    double level;
    void* pointer;
    int value() const override { return counter; }
};

TEST(ClassRegistration, RegisteredClassIsMadeOnRequestAndDestroyedThroughItsInterface) {
    const wchar_t name[] = L"kivvoice.dll@Test.Service";
    Framework::RegistrationToken token = KivVoice::registerClassAtLoad<Service, IService>(name);
    ASSERT_TRUE(token);
    g_destroyed = 0;
    {
        auto service = Framework::GetObjBase()->getObject<IService>(name);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->value(), 7);
        EXPECT_NE(dynamic_cast<Service*>(service.get()), nullptr);
    }
    EXPECT_EQ(g_destroyed, 1);

    KivVoice::InterfaceDestroyer<IService>()(nullptr);  // ignored
    token.reset();
    EXPECT_FALSE(Framework::GetObjBase()->getObject<IService>(name)) << "the token's release unregisters";
}

TEST(ClassRegistration, CreatorValueInitialises) {
    // Leave dirty memory where the next object of that size is likely to go.
    for (int i = 0; i < 4; ++i) {
        void* dirty = ::operator new(sizeof(PlainService));
        std::memset(dirty, 0xAB, sizeof(PlainService));
        ::operator delete(dirty);
    }
    void* made = KivVoice::ValueInitialisingCreator<PlainService, IService>()();
    auto* plain = static_cast<PlainService*>(static_cast<IService*>(made));
    EXPECT_EQ(plain->counter, 0);
    EXPECT_EQ(plain->level, 0.0);
    EXPECT_EQ(plain->pointer, nullptr);
    KivVoice::InterfaceDestroyer<IService>()(made);
}

// A constructor that throws what the module's constructors can throw (no
// memory, no thread), or anything at all.
int g_throwKind = 0;
struct ThrowingService : IService {
    ThrowingService() {
        if (g_throwKind == 0) throw std::bad_alloc();
        if (g_throwKind == 1) throw boost::thread_resource_error();
        throw 42;
    }
    int value() const override { return 0; }
};

TEST(ClassRegistration, ThrowingConstructorGivesNoObjectAndALogLineNeverTheException) {
    std::mutex m;
    std::vector<std::string> lines;
    Logger::SetSink([&](const Logger::Line& l) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(l.text);
    });
    const wchar_t name[] = L"kivvoice.dll@Test.ThrowingService";
    Framework::RegistrationToken token = KivVoice::registerClassAtLoad<ThrowingService, IService>(name);
    ASSERT_TRUE(token);
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        g_throwKind = kind;
        {
            std::lock_guard<std::mutex> g(m);
            lines.clear();
        }
        std::shared_ptr<IService> made;
        EXPECT_NO_THROW(made = Framework::GetObjBase()->getObject<IService>(name));
        EXPECT_FALSE(made);
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("exception_caught|in=create_instance, what=", 0), 0u) << lines[0];
    }
    Logger::SetSink(nullptr);
}

TEST(ClassRegistration, SocketLibraryCountsItsUsers) {
    const int before = KivVoice::SocketLibrary::users();
    {
        KivVoice::SocketLibrary first;
        EXPECT_EQ(KivVoice::SocketLibrary::startedVersion(), 0x0002);
        {
            KivVoice::SocketLibrary second;
            EXPECT_EQ(KivVoice::SocketLibrary::users(), before + 2);
        }
        EXPECT_EQ(KivVoice::SocketLibrary::startedVersion(), 0x0002) << "still in use";
    }
    EXPECT_EQ(KivVoice::SocketLibrary::users(), before);
    if (before == 0) {
        EXPECT_EQ(KivVoice::SocketLibrary::startedVersion(), 0);
    }
}

}  // namespace
