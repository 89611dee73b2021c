// The console banner printed by the console entry before it serves.
#pragma once

#include <string>

namespace app {

struct Service;

std::string login_address(int port);                   // http://127.0.0.1:PORT/login
std::string banner(const Service& service, int port);  // every line, each ending in "\n"

}  // namespace app
