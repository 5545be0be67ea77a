// Run in a network and mount namespace of its own whose resolver is 127.0.0.1: the probe holds
// that resolver's port and never answers, then asks for a stream by name. Prints "result R
// after T ms, Q queries": the library has to give up on the name within its own bound, while
// the system's resolver would wait far longer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "halvic.h"

int main() {
  const int resolver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (resolver < 0 ||
      ::bind(resolver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("cannot hold the resolver's port\n");
    return 2;
  }
  Halvic_Stub* stub = Halvic_Create();
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  const auto begun = std::chrono::steady_clock::now();
  const int32_t result =
      Halvic_QueryStreamInfo(stub, "vodu://silent.example.test:9000/a.ts", &type, text);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
  // The queries that reached the silent resolver: proof that the name was really asked for.
  int queries = 0;
  char datagram[512];
  while (::recv(resolver, datagram, sizeof datagram, MSG_DONTWAIT) > 0) ++queries;
  std::printf("result %d after %lld ms, %d queries\n", static_cast<int>(result),
              static_cast<long long>(took), queries);
  Halvic_Destroy(stub);
  // The abandoned look-up still waits in the system's resolver; the exit ends it.
  std::fflush(stdout);
  ::_exit(0);
}
