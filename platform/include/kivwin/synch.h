// Win32 events, waits, sleeping, tick count, performance counter, thread
// priority and the desktop window, in the platform layer.
//
// Every wait, sleep and time value goes through the layer's one clock (see
// kivsim/clock.h): in simulated mode time stands still until a test or tool
// advances it, so time-outs and sleeps are measured in virtual time.
#pragma once

#include "kivwin/types.h"

extern "C" {

// Events. Names are accepted and ignored (every event is anonymous).
KIVWIN_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                      LPCWSTR name);
KIVWIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                      LPCSTR name);
KIVWIN_API BOOL WINAPI SetEvent(HANDLE event);
KIVWIN_API BOOL WINAPI ResetEvent(HANDLE event);
// Closes an event (or accepts the pseudo handle of GetCurrentThread). A thread
// still waiting on a closed event keeps waiting on the object.
KIVWIN_API BOOL WINAPI CloseHandle(HANDLE object);

// Waits. WaitForMultipleObjects with waitAll FALSE returns WAIT_OBJECT_0 + the
// lowest index that is signalled and consumes only that auto-reset event;
// WAIT_FAILED for a count of 0 or above MAXIMUM_WAIT_OBJECTS, a null array or
// any handle that is not an open event; WAIT_TIMEOUT once the time-out (in
// milliseconds of the layer's clock) has passed.
KIVWIN_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KIVWIN_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                               DWORD milliseconds);

// Sleep(0) yields without blocking; Sleep(INFINITE) never returns.
KIVWIN_API void WINAPI Sleep(DWORD milliseconds);

// Milliseconds since start-up, wrapping at 2^32.
KIVWIN_API DWORD WINAPI GetTickCount(void);
KIVWIN_API ULONGLONG WINAPI GetTickCount64(void);

// The counter runs at a fixed frequency (10 MHz unless configured otherwise),
// so counter * 1000 stays within 64 bits for centuries of uptime.
KIVWIN_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
KIVWIN_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// The wall clock, following the layer's clock from a configured epoch.
KIVWIN_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME time);

// GetCurrentThread returns a pseudo handle that means "the calling thread".
// SetThreadPriority accepts only that handle and records the priority (the
// scheduler is not touched); GetThreadPriority returns the recorded value.
KIVWIN_API HANDLE WINAPI GetCurrentThread(void);
KIVWIN_API DWORD WINAPI GetCurrentThreadId(void);
KIVWIN_API BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
KIVWIN_API int WINAPI GetThreadPriority(HANDLE thread);

// A fixed, non-null window handle.
KIVWIN_API HWND WINAPI GetDesktopWindow(void);

}  // extern "C"

#define CreateEvent CreateEventW
