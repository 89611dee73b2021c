// A gallery page read from the newest history records themselves, for while
// the index cannot answer (still being built from the start, or unusable):
// the same filters over those records, no marks (every image neither
// favourite nor hidden), and a cursor that counts the records shown.
// A function of its arguments; any thread.
#pragma once

#include "app/gallery/gallery_query.h"

#include <boost/json/array.hpp>

namespace app {

// How many of the newest records a page from the history file looks at,
// as many as /api/history gives.
constexpr int GALLERY_FALLBACK_RECORDS = 500;

// One page of `newest_first` (History::read_history's answer) for `q`, which
// check_query has passed. `total` counts the records of `newest_first` that
// pass the filters. Throws UserError (400) for a cursor of the index's.
GalleryPage fallback_page(boost::json::array newest_first, const GalleryQuery& q);

}  // namespace app
