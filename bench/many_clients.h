// Many library clients in one process streaming at once from the reference server.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// For each count in turn, on a server of its own: sets up that many clients one after another
// (query and open), then lets all of them fetch a file of `mib_each` MiB at once, checking
// every byte. Prints each run's figures and, for more than one count, each run's aggregate
// throughput over the first's; 0 when every client of every run got the whole file byte for
// byte.
int RunManyClients(const std::vector<int>& counts, std::uint64_t mib_each);

}  // namespace bench
