#pragma once

#include <string_view>

namespace zorv::client {

// The dashboard page, served byte for byte; built from dashboard_page.html.
extern const std::string_view clientAdminHTML;

}  // namespace zorv::client
