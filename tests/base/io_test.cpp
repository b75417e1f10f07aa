/*
 * Tests read_full and from_asio. read_full fills a buffer from a reader that hands out pieces; an
 * end before the first byte is EOF, and an end partway through is unexpected EOF. from_asio maps
 * Asio error codes onto this code's Errc values and texts.
 */
#include "base/io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <vector>

#include "support/scripted_io.hpp"

namespace zorv {
namespace {

// Drives the read_full coroutine to completion with the support helper run and returns the Error
// it finished with.
Error run_read_full(ScriptedReader& reader, std::vector<uint8_t>& out) {
    return run(read_full(reader, out));
}

TEST(ReadFull, GathersPiecesAndReportsHowTheDataEnded) {
    struct Case {
        std::deque<std::vector<uint8_t>> pieces;
        Error end;
        size_t want;
        const char* result;  // "" for success
    } cases[] = {
        {{{1, 2}, {3}, {4, 5}}, Errc::eof, 5, ""},
        {{}, Errc::eof, 3, "EOF"},
        {{{1}}, Errc::eof, 3, "unexpected EOF"},
        {{{1}}, Errc::timeout, 3, "i/o deadline reached"},
        {{}, Errc::eof, 0, ""},
    };
    // Traces of the end rule: no pieces and want 3 gives EOF, and one byte then EOF gives
    // unexpected EOF. A time-out passes through as it is, and a want of 0 succeeds with nothing to
    // read.
    for (auto& c : cases) {
        ScriptedReader reader{c.pieces, c.end};
        std::vector<uint8_t> out(c.want);
        Error e = run_read_full(reader, out);
        EXPECT_EQ(e.message(), c.result);
        if (!e) {
            // The pieces count up from 1, so after a success byte i must hold i + 1, which also
            // proves the pieces were joined in order.
            for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 1);
        }
    }
}

TEST(FromAsio, MapsEndOfDataAndOwnClosesToOurCodes) {
    EXPECT_FALSE(from_asio({}));
    EXPECT_TRUE(from_asio(boost::asio::error::eof).is(Errc::eof));
    EXPECT_EQ(from_asio(boost::asio::error::operation_aborted).message(),
              "use of closed network connection");
    EXPECT_TRUE(from_asio(boost::asio::error::timed_out).timeout());
    Error reset = from_asio(boost::asio::error::connection_reset);
    // Codes without a counterpart keep the system's own text; only a substring is checked because
    // the exact wording comes from the platform.
    EXPECT_NE(reset.message().find("reset by peer"), std::string::npos) << reset.message();
}

}  // namespace
}  // namespace zorv
