// The library's entry routine does nothing: all load and unload work is done by
// the static initialisers and destructors of the module (see ModuleLoad.cpp).
#include "kivvoice/Export.h"
#include "kivwin/types.h"

extern "C" KIV_EXPORT BOOL WINAPI DllMain(HMODULE, DWORD, LPVOID) { return TRUE; }
