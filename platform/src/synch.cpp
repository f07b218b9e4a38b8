// Events, waits, Sleep, tick count, performance counter, thread priority.
#include "kivwin/synch.h"
#include "kivwin/libloader.h"

#include <algorithm>
#include <unordered_map>

#include "core.h"
#include "faults_internal.h"
#include "handles.h"

namespace kivsim {
namespace detail {

namespace {

struct HandleTable {
    std::unordered_map<uintptr_t, std::shared_ptr<KObject>> map;
    uintptr_t next = 0x1000;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable();
    return *t;
}

bool signalledLocked(const KObject* o) { return o->signaled; }

void consumeLocked(KObject* o) {
    if (!o->manualReset) o->signaled = false;
}

// Index of the first signalled object for wait-any, or -1; for wait-all,
// 0 when all are signalled.
int satisfiedLocked(const std::vector<KObject*>& objs, bool all) {
    if (all) {
        for (KObject* o : objs)
            if (!signalledLocked(o)) return -1;
        return 0;
    }
    for (size_t i = 0; i < objs.size(); ++i)
        if (signalledLocked(objs[i])) return static_cast<int>(i);
    return -1;
}

void consumeSatisfiedLocked(const std::vector<KObject*>& objs, bool all, int index) {
    if (!all) {
        consumeLocked(objs[static_cast<size_t>(index)]);
        return;
    }
    std::vector<KObject*> seen;
    for (KObject* o : objs) {
        if (std::find(seen.begin(), seen.end(), o) != seen.end()) continue;
        seen.push_back(o);
        consumeLocked(o);
    }
}

// The calling thread's record, fetched before the lock is taken.
thread_local ThreadRec* t_self = nullptr;

DWORD waitLocked(std::unique_lock<std::mutex>& l, DWORD count, const HANDLE* handles, bool all, DWORD ms,
                 const char* call) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
    std::vector<std::shared_ptr<KObject>> keep;
    std::vector<KObject*> objs;
    keep.reserve(count);
    objs.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<KObject> o = lookupHandleLocked(handles[i]);
        if (!o) return WAIT_FAILED;
        // The same object twice in one wait is refused, as on Windows.
        if (std::find(objs.begin(), objs.end(), o.get()) != objs.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objs.push_back(o.get());
        keep.push_back(std::move(o));
    }
    HRESULT forced;
    if (faultLocked(call, nullptr, GUID_NULL, &forced)) return static_cast<DWORD>(forced);
    int idx = satisfiedLocked(objs, all);
    if (idx >= 0) {
        consumeSatisfiedLocked(objs, all, idx);
        return WAIT_OBJECT_0 + static_cast<DWORD>(idx);
    }
    if (ms == 0) return WAIT_TIMEOUT;

    ThreadRec* me = t_self;
    me->waitObjects = objs;
    me->waitAll = all;
    for (KObject* o : objs)
        if (std::find(o->waiters.begin(), o->waiters.end(), me) == o->waiters.end()) o->waiters.push_back(me);
    TimerKey timer;
    if (ms != INFINITE)
        timer = addTimerLocked(nowLocked() + static_cast<int64_t>(ms) * 1000000, [me] { wakeLocked(me, WAIT_TIMEOUT); });
    DWORD result = blockLocked(l, me);
    cancelTimerLocked(timer);
    for (KObject* o : objs) o->waiters.erase(std::remove(o->waiters.begin(), o->waiters.end(), me), o->waiters.end());
    me->waitObjects.clear();
    return result;
}

}  // namespace

HANDLE newHandleLocked(std::shared_ptr<KObject> obj) {
    HandleTable& t = table();
    uintptr_t v = t.next;
    t.next += 4;
    t.map.emplace(v, std::move(obj));
    return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<KObject> lookupHandleLocked(HANDLE h) {
    auto& m = table().map;
    auto it = m.find(reinterpret_cast<uintptr_t>(h));
    return it == m.end() ? nullptr : it->second;
}

size_t openHandleCountLocked() { return table().map.size(); }

bool closeHandleLocked(HANDLE h) { return table().map.erase(reinterpret_cast<uintptr_t>(h)) != 0; }

void signalLocked(KObject* o) {
    o->signaled = true;
    // Waiters in arrival order; an auto-reset event satisfies one of them.
    std::vector<ThreadRec*> waiters = o->waiters;
    for (ThreadRec* w : waiters) {
        if (!w->blocked || w->woken) continue;
        int idx = satisfiedLocked(w->waitObjects, w->waitAll);
        if (idx < 0) continue;
        if (!w->waitAll) {
            // Only this object changed, so it is the one that satisfies the wait.
            auto it = std::find(w->waitObjects.begin(), w->waitObjects.end(), o);
            idx = static_cast<int>(it - w->waitObjects.begin());
        }
        consumeSatisfiedLocked(w->waitObjects, w->waitAll, idx);
        wakeLocked(w, WAIT_OBJECT_0 + static_cast<DWORD>(w->waitAll ? 0 : idx));
        if (!o->signaled) break;
    }
}

bool setEventLocked(HANDLE h) {
    std::shared_ptr<KObject> o = lookupHandleLocked(h);
    if (!o) return false;
    signalLocked(o.get());
    return true;
}

}  // namespace detail
}  // namespace kivsim

using namespace kivsim::detail;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    std::lock_guard<std::mutex> l(core().m);
    HRESULT forced;
    if (faultLocked("CreateEvent", nullptr, GUID_NULL, &forced)) return nullptr;
    auto o = std::make_shared<KObject>();
    o->manualReset = manualReset != FALSE;
    o->signaled = initialState != FALSE;
    return newHandleLocked(std::move(o));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR) {
    return CreateEventW(attributes, manualReset, initialState, nullptr);
}

BOOL WINAPI SetEvent(HANDLE event) {
    std::lock_guard<std::mutex> l(core().m);
    return setEventLocked(event) ? TRUE : FALSE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<KObject> o = lookupHandleLocked(event);
    if (!o) return FALSE;
    o->signaled = false;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    if (reinterpret_cast<uintptr_t>(object) == kivsim::detail::kPseudoCurrentThread) return TRUE;
    std::lock_guard<std::mutex> l(core().m);
    return closeHandleLocked(object) ? TRUE : FALSE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    kivsim::detail::t_self = self();
    std::unique_lock<std::mutex> l(core().m);
    return waitLocked(l, 1, &handle, false, milliseconds, "WaitForSingleObject");
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    kivsim::detail::t_self = self();
    std::unique_lock<std::mutex> l(core().m);
    return waitLocked(l, count, handles, waitAll != FALSE, milliseconds, "WaitForMultipleObjects");
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    ThreadRec* me = self();
    std::unique_lock<std::mutex> l(core().m);
    TimerKey timer;
    if (milliseconds != INFINITE)
        timer = addTimerLocked(nowLocked() + static_cast<int64_t>(milliseconds) * 1000000, [me] { wakeLocked(me, 0); });
    blockLocked(l, me);
    cancelTimerLocked(timer);
}

ULONGLONG WINAPI GetTickCount64(void) {
    std::lock_guard<std::mutex> l(core().m);
    const kivsim::ClockConfig& cfg = core().cfg;
    int64_t stepNs = static_cast<int64_t>(cfg.tickGranularityUs ? cfg.tickGranularityUs : 1000) * 1000;
    int64_t now = nowLocked();
    int64_t steppedNs = (now / stepNs) * stepNs;
    return static_cast<ULONGLONG>(cfg.tickStartMs) + static_cast<ULONGLONG>(steppedNs / 1000000);
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    std::lock_guard<std::mutex> l(core().m);
    const kivsim::ClockConfig& cfg = core().cfg;
    __int128 ticks = static_cast<__int128>(nowLocked()) * cfg.qpcFrequency / 1000000000;
    count->QuadPart = cfg.qpcStart + static_cast<LONGLONG>(ticks);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    std::lock_guard<std::mutex> l(core().m);
    frequency->QuadPart = core().cfg.qpcFrequency;
    return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME time) {
    if (!time) return;
    std::lock_guard<std::mutex> l(core().m);
    uint64_t v = core().cfg.fileTimeStart + static_cast<uint64_t>(nowLocked() / 100);
    time->dwLowDateTime = static_cast<DWORD>(v);
    time->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(kivsim::detail::kPseudoCurrentThread); }

DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    if (reinterpret_cast<uintptr_t>(thread) != kivsim::detail::kPseudoCurrentThread) return FALSE;
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    HRESULT forced;
    if (faultLocked("SetThreadPriority", nullptr, GUID_NULL, &forced)) return FALSE;
    manageLocked(me);
    me->priority = priority;
    core().priorities.push_back(kivsim::ThreadPriorityRecord{me->id, priority, nowLocked()});
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
    if (reinterpret_cast<uintptr_t>(thread) != kivsim::detail::kPseudoCurrentThread)
        return THREAD_PRIORITY_ERROR_RETURN;
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    return me->priority;
}

HWND WINAPI GetDesktopWindow(void) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010)); }

}  // extern "C"
