// One generation request with every member the route converts, and one it
// ignores: the unit table of its conversions and the route's HTTP test send
// the same, so that the two cannot drift apart.
#pragma once

#include <boost/json/object.hpp>

namespace testing_support {

inline boost::json::object sample_generation_request() {
    return {{"prompt", "  雪山上的小屋 \u3000"},
            {"quality", "MEDIUM"},
            {"size", "2K"},
            {"ratio", "4:3"},
            {"count", 2},
            {"refs", {"a"}},
            {"budget", 120},
            {"title", "小屋"},
            {"extra", "not a parameter"}};
}

}  // namespace testing_support
