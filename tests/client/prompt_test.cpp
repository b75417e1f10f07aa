/*
 * Covers the console prompt helpers. waitForEnter should consume input only up to the first line
 * end or non-blank character, or to the end of input. promptLockFailure should write the error to
 * the error sink and then the prompt to the output sink before it reads anything. LoggedInput
 * records its first read in the same log as both sinks, so the order of output and reading can be
 * checked.
 */
#include "client/prompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace zorv::client {
namespace {

// Returns everything left in the stream, reading up to a NUL that the test inputs never contain.
std::string rest(std::istream& in) {
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

TEST(WaitForEnter, EndsAtALineEndANonBlankOrTheEndOfInput) {
    struct Case {
        std::string input, left;
    };
    // Each case pairs an input with what must stay unread: "  y\n" leaves "\n", so the non-blank y
    // is consumed and nothing after it.
    const Case cases[] = {
        {"\nnext line", "next line"},
        {" \t\r\nnext line", "next line"},
        {"  y\n", "\n"},
        {"q", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        std::istringstream in(c.input);
        waitForEnter(in);
        EXPECT_EQ(rest(in), c.left);
    }
}

// Input that notes in the shared log when it is first read from.
class LoggedInput : public std::streambuf {
  public:
    LoggedInput(std::string text, std::vector<std::string>& log)
        : text_(std::move(text)), log_(log) {}

  protected:
    // The first call exposes the whole text at once and logs "read"; later calls report end of
    // input because the buffer has already been handed out.
    int_type underflow() override {
        if (gptr() == nullptr) {
            log_.push_back("read");
            setg(text_.data(), text_.data(), text_.data() + text_.size());
            // Returns the first character without advancing, as underflow must.
            return traits_type::to_int_type(*gptr());
        }
        return traits_type::eof();
    }

  private:
    std::string text_;
    std::vector<std::string>& log_;
};

TEST(PromptLockFailure, ShowsTheErrorAndThePromptThenWaits) {
    std::vector<std::string> log;
    LoggedInput input("\nleft over", log);
    std::istream in(&input);
    Console console{
        [&](std::string_view text) { log.push_back("out:" + std::string(text)); },
        [&](std::string_view text) { log.push_back("err:" + std::string(text)); },
        &in,
    };
    // The expected log shows the error framed by newlines on the error sink, then the prompt, then
    // a single read; exactly one line is consumed, leaving "left over".
    promptLockFailure(make_error("이미 실행 중인 ZORV Client가 있습니다 (PID: 42)"), console);
    EXPECT_THAT(log,
                testing::ElementsAre("err:\n이미 실행 중인 ZORV Client가 있습니다 (PID: 42)\n\n",
                                     "out:아무 키나 누르면 종료합니다...\n", "read"));
    EXPECT_EQ(rest(in), "left over");
}

}  // namespace
}  // namespace zorv::client
