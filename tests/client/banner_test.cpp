/*
 * Checks banner's three lines: name, official site from deployment, and a 36-character rule.
 */
#include "client/banner.hpp"

#include <gtest/gtest.h>

#include "client/deployment.hpp"

namespace zorv::client {
namespace {

TEST(Banner, IsThreeLinesNameSiteAndRule) {
    std::string rule;
    for (int i = 0; i < 36; ++i) rule += "\u2500";
    EXPECT_EQ(banner(),
              "ZORV Client  v1.0.0  2026-07-05\n"
              "  official  " +
                  std::string(deployment::officialSite) + "\n" + rule + "\n");
    // Each box-drawing character is three bytes in UTF-8, so 36 make 108 bytes.
    EXPECT_EQ(rule.size(), 108u);
}

}  // namespace
}  // namespace zorv::client
