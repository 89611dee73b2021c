// Secure random bytes from the operating system and the ids made of them.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

void secure_random(void* out, std::size_t size);  // never fails; aborts if the OS cannot
std::string random_uuid4();                       // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case

}  // namespace platform
