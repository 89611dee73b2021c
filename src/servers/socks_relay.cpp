#include "servers/socks_relay.h"
