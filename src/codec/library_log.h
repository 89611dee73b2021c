// Where libvips' own log messages go. GLib would write them to the console
// in its own format ("(process:12): VIPS-WARNING **: ..."), from any thread;
// here each one goes to the codec's warning sink instead, or nowhere, and a
// message that only repeats the one before it is dropped. Set up once, when
// the module starts; the handler runs on whichever thread logs.
#pragma once

#include "codec/image_codec.h"

namespace codec {

// Routes the log domains of libvips to `sink` (null: dropped). Calling it
// again only changes the sink.
void route_library_log(WarningSink sink);

}  // namespace codec
