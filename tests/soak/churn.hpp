#pragma once
// Players who come and go: in each wave a number of players join at once, log in, send their
// bulk data through the tunnel to the echoing game server, read all of it back, and leave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.hpp"

namespace zorv::soak {

struct ChurnTotals {
    size_t joined = 0;     // players whose connection was taken
    size_t completed = 0;  // players whose data all came back intact
    std::vector<std::string> failures;
};

// Runs one wave of `players` players against the public address; returns when all have left.
awaitable<void> runWave(std::string publicAddr, int players, size_t bulk, ChurnTotals& totals);

// The name and the UUID text the `index`th player of a wave logs in with.
std::string playerName(int index);
std::string playerUUID(int index);

}  // namespace zorv::soak
