// The client of the vendor's cloud gateway. Created once at load in both
// channel modes; shared by every request and image thread.
#pragma once

#include <string>

namespace gateway {

class Gateway {
public:
    explicit Gateway(std::string base_url) : base_url_(std::move(base_url)) {}

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;  // fixed at construction
};

}  // namespace gateway
