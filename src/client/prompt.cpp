/*
 * Reports a lock failure: the message goes to the error stream, a prompt goes to the output
 * stream, and then it blocks on the console's input.
 */
#include "client/prompt.hpp"

#include <fmt/format.h>

namespace zorv::client {

void promptLockFailure(const Error& error, const Console& console) {
    console.err(fmt::format("\n{}\n\n", error.message()));
    console.out("아무 키나 누르면 종료합니다...\n");
    waitForEnter(*console.in);
}

void waitForEnter(std::istream& in) {
    using Traits = std::istream::traits_type;
    for (Traits::int_type c = in.get(); !Traits::eq_int_type(c, Traits::eof()); c = in.get()) {
        // A newline is not in this set, so it ends the wait like any other non-blank character.
        bool blank = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
        if (!blank) return;
    }
}

}  // namespace zorv::client
