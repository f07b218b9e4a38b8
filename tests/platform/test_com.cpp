// COM basics: GUID text, per-thread initialisation, object creation, holder.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>

#include "kivsim/com.h"
#include "kivwin/com.h"

namespace {

// Exercises the simulated COM runtime through its public calls and checks the results together
// with the runtime's own counters. The three identifiers below are shared inputs: one has a known
// spelling, one is registered as a class, and one stands for something unsupported. Block counts,
// class registrations and the ended-thread count outlive a single call, so the tests release what
// they take or compare with a value read beforehand. Initialisation belongs to a thread, which is
// why those tests start threads of their own.
const GUID kSample = {0xDEF00001, 0x9C6D, 0x47ED, {0xAA, 0xF1, 0x4D, 0xDA, 0x8F, 0x2B, 0x5C, 0x03}};
const CLSID kThingClass = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID kOtherIid = {0x87654321, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};

std::wstring text(const GUID& g) {
    // The text is 32 hex digits, 4 dashes and 2 braces, 38 characters, plus the terminating null.
    // The return value counts that null as well, hence 39.
    wchar_t buf[39];
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    return buf;
}

TEST(GuidText, RoundTripsInUpperCase) {
    const GUID guids[] = {GUID_NULL, kSample, kThingClass,
                          {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const GUID& g : guids) {
        std::wstring t = text(g);
        // Starts from a GUID that is not in the list, so a conversion that reports success without
        // writing anything fails the comparison.
        GUID back = kOtherIid;
        EXPECT_EQ(CLSIDFromString(t.c_str(), &back), S_OK);
        EXPECT_EQ(back, g);
    }
    EXPECT_EQ(text(kSample), L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03}");
    GUID lower;
    EXPECT_EQ(CLSIDFromString(L"{def00001-9c6d-47ed-aaf1-4dda8f2b5c03}", &lower), S_OK);
    EXPECT_EQ(lower, kSample);

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &allocated), S_OK);
    EXPECT_EQ(std::wstring(allocated), text(kSample));
    // StringFromCLSID allocates the text and the caller has to free it with CoTaskMemFree. The
    // count is absolute, so this also relies on no earlier block being live.
    EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 1);
    CoTaskMemFree(allocated);
    EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);

    // One character too few: the visible text would fit but not its null, and the call returns 0
    // instead of cutting the text short.
    wchar_t small[38];
    EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
}

TEST(GuidText, MalformedTextIsReportedAndLeavesTheResultAlone) {
    const wchar_t* bad[] = {
        L"",
        L"DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03",     // no braces
        L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03",    // no closing brace
        L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C0}",    // one digit short
        L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C033}",  // one digit long
        L"{DEF0000G-9C6D-47ED-AAF1-4DDA8F2B5C03}",   // not hex
        L"{DEF00001-9C6D-47ED-AAF14-DDA8F2B5C03}",   // dash misplaced
        L"{DEF00001 9C6D-47ED-AAF1-4DDA8F2B5C03}",   // space for dash
        L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03}x",  // trailing text
    };
    for (const wchar_t* t : bad) {
        // Set again for each string, so a value changed by one failed parse cannot carry over into
        // the next check.
        GUID g = kSample;
        EXPECT_EQ(CLSIDFromString(t, &g), CO_E_CLASSSTRING) << std::wstring(t).size();
        EXPECT_EQ(g, kSample);
    }
    GUID g;
    EXPECT_EQ(CLSIDFromString(nullptr, &g), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(L"{DEF00001-9C6D-47ED-AAF1-4DDA8F2B5C03}", nullptr), E_INVALIDARG);
}

TEST(ComInit, CountsAndModelArePerThread) {
    struct Step {
        int call;  // 0 CoInitialize, 1 CoInitializeEx(MTA), 2 CoUninitialize
        HRESULT expected;
        int countAfter;
    };
    // The first row starts with the CoInitialize model, the second with the multithreaded one. A
    // request for the other model is refused and leaves the count alone; once the count is back at
    // 0, the model can be chosen anew.
    const Step steps[] = {
        {0, S_OK, 1},       {0, S_FALSE, 2}, {1, RPC_E_CHANGED_MODE, 2}, {2, S_OK, 1}, {2, S_OK, 0},
        {1, S_OK, 1},       {0, RPC_E_CHANGED_MODE, 1}, {1, S_FALSE, 2}, {2, S_OK, 1}, {2, S_OK, 0},
        {2, S_OK, 0},  // an extra CoUninitialize is harmless
    };
    // A new thread starts with a count of 0, whatever the test runner's thread has done.
    std::thread t([&] {
        for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
            const Step& s = steps[i];
            // CoUninitialize returns nothing, so its steps keep this S_OK and are really checked
            // by the count.
            HRESULT hr = S_OK;
            if (s.call == 0) hr = CoInitialize(nullptr);
            if (s.call == 1) hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (s.call == 2) CoUninitialize();
            EXPECT_EQ(hr, s.expected) << "step " << i;
            EXPECT_EQ(kivsim::Com::threadState().count, s.countAfter) << "step " << i;
        }
    });
    t.join();
    EXPECT_EQ(kivsim::Com::threadState().count, 0) << "another thread's state leaked here";
}

TEST(ComInit, ThreadsEndingWithComInitialisedAreCounted) {
    // The counter accumulates over the whole run, so only the difference counts: the first thread
    // ends initialised, the second balances its call.
    uint64_t before = kivsim::Com::threadsEndedInitialised();
    std::thread([] { CoInitialize(nullptr); }).join();
    std::thread([] {
        CoInitialize(nullptr);
        CoUninitialize();
    }).join();
    EXPECT_EQ(kivsim::Com::threadsEndedInitialised(), before + 1);
}

// A minimal object for the registry and the holder.
struct Thing : IUnknown {
    // The first reference belongs to the test that declares the object. Release never deletes, so
    // the object can live on the stack.
    long refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IUnknown) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
};

TEST(ComCreate, NeedsComOnTheThreadAndARegisteredClass) {
    Thing thing;
    // Every successful creation hands out the same object with one more reference. The lambda
    // captures it by reference, so the class must be removed before the object goes out of scope.
    kivsim::ComClasses::add(kThingClass, [&](IUnknown*, REFIID iid, void** out) {
        return thing.QueryInterface(iid, out);
    });
    // Non-null on purpose, to show that a failed creation clears the pointer.
    void* out = &thing;
    EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoCreateInstance(kOtherIid, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_ALL, kOtherIid, &out), E_NOINTERFACE);
    {
        // The inner scope ends the holders' references before the final count is checked and
        // before COM is shut down.
        CComPtr<IUnknown> p;
        ASSERT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&p)),
                  S_OK);
        EXPECT_EQ(p.get(), &thing);
        EXPECT_EQ(thing.refs, 2);
        CComPtr<IUnknown> copy = p;
        EXPECT_EQ(thing.refs, 3);
        // A move hands the reference over: the count stays at 3 and the source becomes empty.
        CComPtr<IUnknown> moved = std::move(copy);
        EXPECT_EQ(thing.refs, 3);
        EXPECT_FALSE(copy);
        IUnknown* q = nullptr;
        EXPECT_EQ(moved.QueryInterface(kOtherIid, &q), E_NOINTERFACE);
        // Success adds a reference that the raw pointer does not release by itself, hence the
        // explicit Release before the count is checked again.
        EXPECT_EQ(moved.QueryInterface(IID_IUnknown, &q), S_OK);
        q->Release();
        moved = nullptr;
        EXPECT_EQ(thing.refs, 2);
    }
    EXPECT_EQ(thing.refs, 1);
    CoUninitialize();
    kivsim::ComClasses::remove(kThingClass);
}

}  // namespace
