#include "app/relay_glue.h"

#include "app/service.h"

namespace app {

void maybe_autostart_relay(Service& service) {
    // Nothing is warmed up yet: the gateway's health probe and the relay's
    // start hook in here, each on a thread of its own, as they are built.
    (void)service;
}

void stop_relay(Service& service) {
    service.relay.stop();
}

}  // namespace app
