#pragma once
// Our multiplexer's part in each scenario of the Go peer: the C++ twins of the mirrors in
// tests/interop/peer/scenarios.go. Where the library cannot, ours also reads on after its own
// FIN and checks the peer's end of data.

#include <string>
#include <vector>

#include "mirror.hpp"

namespace zorv::interop {

struct Scenario {
    std::string name;  // as the peer knows it
    awaitable<Error> (*mirror)(Side& side);
    // A message our session must log on the way; empty for none.
    std::string expected_log;
};

const std::vector<Scenario>& scenarios();

}  // namespace zorv::interop
