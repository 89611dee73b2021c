// Which requests may drive the service at all, decided from the head alone,
// before any byte of a body is read. The service listens on the loopback
// interface only, but any web page the user opens can make the browser send
// requests to it: a page under a name that resolves to 127.0.0.1 (DNS
// rebinding) carries its own name in `Host`, and a cross-site form or fetch
// carries its own `Origin`. So the `Host` must name the loopback address or
// localhost with the service's own port, and a POST that carries an `Origin`
// must come from the service's own pages; a head with more than one `Host`
// names no one host and is refused. Pure functions; any thread.
#pragma once

#include "app/http/http_message.h"

#include <optional>

namespace app {

// Nothing when the request may go on; otherwise the refusal to send (400
// for two Host headers, 421 for a foreign host, 403 for a foreign origin),
// after which the connection closes.
std::optional<HttpResponse> refuse_foreign(const HttpRequest& head, int port);

// A refusal of the front's own, in the routes' form: JSON {"error": message}
// with `extra` headers; the connection closes after it.
HttpResponse front_refusal(int status, std::string_view message, HeaderList extra = {});

}  // namespace app
