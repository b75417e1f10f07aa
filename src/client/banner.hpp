#pragma once

#include <string>

namespace zorv::client {

// The three lines printed to standard output once the client has started: name, version and
// release date; the official site; a rule.
std::string banner();

}  // namespace zorv::client
