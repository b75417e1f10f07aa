#pragma once
// Sets the process's local time zone (a POSIX TZ string, no zone database needed) for a scope.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/environment.hpp"

namespace zorv::client {

class ScopedTimezone {
  public:
    explicit ScopedTimezone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        test::setEnvironment("TZ", zone);
        tzset();
    }
    ~ScopedTimezone() {
        if (previous_) {
            test::setEnvironment("TZ", previous_->c_str());
        } else {
            test::unsetEnvironment("TZ");
        }
        tzset();
    }
    ScopedTimezone(const ScopedTimezone&) = delete;
    ScopedTimezone& operator=(const ScopedTimezone&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace zorv::client
