#pragma once
// The console handler behind StopSignals on Windows. The system calls it on a thread of its own
// for every console event; tests call it the same way.

#include <windows.h>

namespace zorv::platform {

BOOL WINAPI handle_console_event(DWORD event);

}  // namespace zorv::platform
