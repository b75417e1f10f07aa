#pragma once
// The whole life of the client process: command line, single-instance lock, relay link,
// dashboard, stop signals.

namespace zorv::client {

// Returns the process's exit status: 0 after a normal stop or a help request, 1 when another
// copy holds the lock, 2 for a malformed command line.
int RunCLI(int argc, char** argv);

}  // namespace zorv::client
