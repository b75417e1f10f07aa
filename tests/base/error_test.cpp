/*
 * Checks Error and Result. An empty Error is false and has no text, and the fixed codes carry the
 * texts the peer sees. wrap adds context in front while is() and timeout() still see the code
 * underneath. An error made from text alone matches no fixed code.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace zorv {
namespace {

TEST(Error, EmptyMeansNoError) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
}

TEST(Error, BaseTextsAreTheWireTexts) {
    EXPECT_EQ(Error(Errc::eof).message(), "EOF");
    EXPECT_EQ(Error(Errc::unexpected_eof).message(), "unexpected EOF");
    EXPECT_EQ(Error(Errc::timeout).message(), "i/o deadline reached");
    EXPECT_EQ(Error(Errc::closed).message(), "use of closed network connection");
}

TEST(Error, WrapPrefixesContextAndKeepsTheCode) {
    Error cause(Errc::timeout);
    // Each wrap puts its context in front of the text so far, joined by a colon and a space, so
    // the context added last reads first.
    Error wrapped = cause.wrap("read packet body").wrap("read handshake packet");
    EXPECT_EQ(wrapped.message(), "read handshake packet: read packet body: i/o deadline reached");
    EXPECT_TRUE(wrapped.is(Errc::timeout));
    EXPECT_TRUE(wrapped.timeout());
    EXPECT_FALSE(wrapped.is(Errc::eof));
}

TEST(Error, MadeErrorsCarryTheirTextAndMatchNoFixedCode) {
    Error e = make_error("invalid packet length: 0");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.message(), "invalid packet length: 0");
    // A text-only error has no Errc behind it, so neither the eof check nor the time-out check
    // matches it.
    EXPECT_FALSE(e.is(Errc::eof));
    EXPECT_FALSE(e.timeout());
}

TEST(Error, FormatsAsItsMessage) {
    EXPECT_EQ(fmt::format("[{}]", Error(Errc::eof).wrap("x")), "[x: EOF]");
}

TEST(Result, HoldsAValueOrAnError) {
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    // An Errc converts straight into a failed Result, as a function returning Result would produce
    // it.
    Result<int> bad = Errc::unexpected_eof;
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(Errc::unexpected_eof));
}

}  // namespace
}  // namespace zorv
