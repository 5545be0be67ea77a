// Many library clients in one process streaming at once from the reference server.
#pragma once

#include <cstdint>

namespace bench {

// Sets up `clients` clients one after another (query and open), then lets all of them fetch
// a file of `mib_each` MiB at once, checking every byte. Prints the figures; 0 when every
// client got the whole file byte for byte.
int RunManyClients(int clients, std::uint64_t mib_each);

}  // namespace bench
