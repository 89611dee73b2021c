// `LocalStatusCache`: the local engine's status, kept a few seconds so that
// pages asking for it often do not probe the engines every time. The lock
// guards the cached record only and is never held during a probe: two
// callers that miss the cache at once both probe, and the one that finishes
// last leaves its record. A probe that fails gives the fall-back record (the
// channel enabled as configured, nothing installed or available) and a
// console line. Any thread.
#pragma once

#include "core/guarded.h"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>

namespace app {

class LocalStatusCache {
public:
    static constexpr double DEFAULT_MAX_AGE_S = 8;

    using Probe = std::function<boost::json::object()>;  // the local status record; may throw
    using Clock = std::function<double()>;               // seconds; the wall clock when empty

    // `enabled`: the local engine settings' `enabled`, for the fall-back record.
    LocalStatusCache(Probe probe, bool enabled, Clock clock = {});

    // The record taken less than `max_age_s` ago, or a fresh one; 0 always probes.
    boost::json::object local_status(double max_age_s = DEFAULT_MAX_AGE_S);

    // What the pages see of it: `enabled`, `installed` and `available`.
    boost::json::object public_local_status(double max_age_s = DEFAULT_MAX_AGE_S);

private:
    struct Taken {
        boost::json::object record;
        double at = 0;
    };

    const Probe probe_;
    const bool enabled_;
    const Clock clock_;
    core::Guarded<std::optional<Taken>> cached_;  // _LOCAL_STATUS, under _LOCAL_LOCK
};

}  // namespace app
