#pragma once
// What start-up says to the person at the console when it cannot go on.

#include <functional>
#include <iostream>
#include <string_view>

#include "base/error.hpp"
#include "platform/console.hpp"

namespace zorv::client {

// The console start-up talks through; tests put their own in its place.
struct Console {
    std::function<void(std::string_view)> out = platform::write_stdout;
    std::function<void(std::string_view)> err = platform::write_stderr;
    std::istream* in = &std::cin;
};

// Shows why the lock could not be taken and waits until the user presses Enter, so that a
// console window opened just for this program stays readable before it closes.
void promptLockFailure(const Error& error, const Console& console);

// Returns at the first line end, at the first character that is not blank, or at the end of
// input, whichever comes first.
void waitForEnter(std::istream& in);

}  // namespace zorv::client
