// Fault points that only failure paths reach: QueryInterface of every
// object, and the counting calls of collections and property stores.
#include <functional>
#include <string>
#include <vector>

#include "ds_helpers.h"
#include "kivsim/coreaudio.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"
#include "kivwin/propsys.h"

namespace {

using kivtest::pcm;

// Every test runs inside one CoInitializeEx/CoUninitialize pair and ends with a count of the COM
// objects still alive, so a test has to release each reference it takes, including those it gets
// as raw pointers.
class FaultPointTest : public kivtest::SimTest {
protected:
    void SetUp() override {
        kivtest::SimTest::SetUp();
        kivsim::CoreAudio::reset();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // Smart pointers local to the test body are already destroyed here, so a count above 0
        // means that a reference was leaked.
        CoUninitialize();
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        kivtest::SimTest::TearDown();
    }
};

// Hands out one object of the layer (a new reference) for a row of the table.
using Maker = std::function<IUnknown*()>;

// The helpers check with EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. After a failure the test goes on with whatever pointer
// the call left.
CComPtr<IMMDeviceEnumerator> enumerator() {
    CComPtr<IMMDeviceEnumerator> e;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    return e;
}

CComPtr<IMMDevice> speakerEndpoint() {
    CComPtr<IMMDevice> d;
    // The temporary enumerator is released at the end of this statement, so the endpoint has to
    // live on its own reference.
    EXPECT_EQ(enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, &d), S_OK);
    return d;
}

CComPtr<IDirectSound8> renderDevice() {
    CComPtr<IDirectSound8> ds;
    EXPECT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DS_OK);
    // DirectSound wants a cooperative level on the device before buffers are created from it.
    EXPECT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
    return ds;
}

// Returns a raw reference that the caller owns. The device it comes from is a temporary and is
// released as soon as the buffer exists.
IUnknown* renderBuffer(DWORD flags) {
    WAVEFORMATEX f = pcm(24000, 1);
    DSBUFFERDESC d{};
    d.dwSize = sizeof(d);
    d.dwFlags = flags;
    // DirectSound takes a primary buffer with size 0 and no format; a secondary buffer needs both.
    d.dwBufferBytes = flags & DSBCAPS_PRIMARYBUFFER ? 0 : 16384;
    d.lpwfxFormat = flags & DSBCAPS_PRIMARYBUFFER ? nullptr : &f;
    IDirectSoundBuffer* b = nullptr;
    EXPECT_EQ(renderDevice()->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    return b;
}

IUnknown* captureDevice() {
    IDirectSoundCapture8* c = nullptr;
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &c, nullptr), DS_OK);
    return c;
}

IUnknown* captureBuffer() {
    CComPtr<IDirectSoundCapture8> c;
    // Attach takes over the reference without adding one, so the device is released on return
    // while the buffer goes to the caller.
    c.Attach(static_cast<IDirectSoundCapture8*>(captureDevice()));
    WAVEFORMATEX f = pcm(24000, 1);
    DSCBUFFERDESC d{};
    d.dwSize = sizeof(d);
    d.dwBufferBytes = 5760;
    d.lpwfxFormat = &f;
    IDirectSoundCaptureBuffer* b = nullptr;
    EXPECT_EQ(c->CreateCaptureBuffer(&d, &b, nullptr), DS_OK);
    return b;
}

IUnknown* activated(REFIID iid) {
    void* p = nullptr;
    EXPECT_EQ(speakerEndpoint()->Activate(iid, CLSCTX_ALL, nullptr, &p), S_OK);
    // The cast from void* holds because a COM interface begins with the methods of IUnknown.
    return static_cast<IUnknown*>(p);
}

// One row of the table: the name of the fault point, how to make an object that reaches it, and
// the interface to ask for. REFIID is a reference in C++, so a row must name an IID that outlives
// the table, such as the global constants.
struct QueryCase {
    const char* call;
    Maker make;
    REFIID other;  // a second interface the object offers (IID_IUnknown when none)
};

}  // namespace

TEST_F(FaultPointTest, QueryInterfaceOfEveryObjectCanFail) {
    // A DirectSound buffer offers IDirectSoundNotify when it was created with
    // DSBCAPS_CTRLPOSITIONNOTIFY, and the first buffer row asks for that interface.
    const DWORD secondary = DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME | DSBCAPS_GETCURRENTPOSITION2;
    const std::vector<QueryCase> cases = {
        {"IDirectSound8::QueryInterface", [] { return static_cast<IUnknown*>(renderDevice().Detach()); },
         IID_IDirectSound8},
        {"IDirectSoundBuffer::QueryInterface", [=] { return renderBuffer(secondary); }, IID_IDirectSoundNotify},
        {"IDirectSoundBuffer::QueryInterface", [] { return renderBuffer(DSBCAPS_PRIMARYBUFFER); },
         IID_IDirectSoundBuffer},
        {"IDirectSoundCapture8::QueryInterface", captureDevice, IID_IDirectSoundCapture},
        {"IDirectSoundCaptureBuffer::QueryInterface", captureBuffer, IID_IDirectSoundNotify},
        {"IMMDeviceEnumerator::QueryInterface", [] { return static_cast<IUnknown*>(enumerator().Detach()); },
         IID_IMMDeviceEnumerator},
        {"IMMDevice::QueryInterface", [] { return static_cast<IUnknown*>(speakerEndpoint().Detach()); },
         IID_IMMEndpoint},
        {"IMMDeviceCollection::QueryInterface",
         [] {
             IMMDeviceCollection* c = nullptr;
             EXPECT_EQ(enumerator()->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), S_OK);
             return static_cast<IUnknown*>(c);
         },
         IID_IMMDeviceCollection},
        {"IPropertyStore::QueryInterface",
         [] {
             IPropertyStore* p = nullptr;
             EXPECT_EQ(speakerEndpoint()->OpenPropertyStore(STGM_READ, &p), S_OK);
             return static_cast<IUnknown*>(p);
         },
         IID_IPropertyStore},
        {"IUnknown::QueryInterface", [] { return activated(IID_IAudioSessionManager2); }, IID_IAudioSessionManager2},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.call);
        CComPtr<IUnknown> object;
        // Takes over the reference from make(), which is then released at the end of the row.
        object.Attach(c.make());
        ASSERT_TRUE(object);
        // The identity of the object: what the rule names as its object.
        IUnknown* identity = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        // From here on the pointer serves as an address to compare; `object` still keeps the
        // object alive.
        identity->Release();

        kivsim::FaultRule r;
        r.call = c.call;
        r.result = E_NOINTERFACE;
        r.object = identity;
        // Lets one matching call pass before the rule fires. The three queries below therefore
        // give S_OK, E_NOINTERFACE and S_OK. The identity query above comes before the rule is
        // added and does not use up the skip.
        r.skip = 1;
        const int id = kivsim::Faults::add(r);
        void* got = nullptr;
        EXPECT_EQ(object->QueryInterface(c.other, &got), S_OK) << "the first call passes";
        if (got) static_cast<IUnknown*>(got)->Release();
        // A non-null starting value makes the check below show that the failing call itself wrote
        // null.
        got = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(c.other, &got), E_NOINTERFACE);
        EXPECT_EQ(got, nullptr) << "a failed call hands out nothing";
        EXPECT_EQ(kivsim::Faults::fired(id), 1u);
        EXPECT_EQ(object->QueryInterface(c.other, &got), S_OK) << "spent after one failure";
        if (got) static_cast<IUnknown*>(got)->Release();
        // The rule goes before `object` does, since a later object could be placed at the same
        // address. Two rows also share one call name.
        kivsim::Faults::clear();
    }
}

TEST_F(FaultPointTest, CountsOfCollectionsAndPropertyStoresCanFail) {
    CComPtr<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator()->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &collection), S_OK);
    CComPtr<IPropertyStore> store;
    ASSERT_EQ(speakerEndpoint()->OpenPropertyStore(STGM_READ, &store), S_OK);
    // The lambdas use the collection and store opened above by reference, so both are fetched
    // before any rule exists.
    const struct {
        const char* call;
        std::function<HRESULT()> run;
    } cases[] = {
        {"IMMDeviceCollection::GetCount",
         [&] {
             UINT n = 0;
             return collection->GetCount(&n);
         }},
        {"IPropertyStore::GetCount",
         [&] {
             DWORD n = 0;
             return store->GetCount(&n);
         }},
        {"IPropertyStore::GetAt",
         [&] {
             PROPERTYKEY k{};
             // Index 0 has to exist for the second run to return S_OK, so the store must hold at
             // least one property.
             return store->GetAt(0, &k);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // With no object and no skip set, the rule hits the first call of that name, and the
        // second run passes.
        kivsim::FaultRule r;
        r.call = c.call;
        r.result = E_OUTOFMEMORY;
        const int id = kivsim::Faults::add(r);
        EXPECT_EQ(c.run(), E_OUTOFMEMORY);
        EXPECT_EQ(kivsim::Faults::fired(id), 1u);
        EXPECT_EQ(c.run(), S_OK);
        // The failed call counts too: one failure and one success make 2.
        EXPECT_EQ(kivsim::Faults::calls(c.call), 2u);
        kivsim::Faults::clear();
    }
}
