/*
 * Builds the startup text: a heading line, the official site taken from the deployment settings,
 * and a rule of 36 box-drawing characters.
 */
#include "client/banner.hpp"

#include <fmt/format.h>

#include "client/deployment.hpp"

namespace zorv::client {

std::string banner() {
    std::string rule;
    for (int i = 0; i < 36; ++i) rule += "─";
    return fmt::format("ZORV Client  v1.0.0  2026-07-05\n  official  {}\n{}\n",
                       deployment::officialSite, rule);
}

}  // namespace zorv::client
