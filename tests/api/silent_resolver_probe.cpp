// Run in a network and mount namespace of its own whose resolver is 127.0.0.1: the probe holds
// that resolver's port and never answers, loads the library as a plug-in host would, asks for
// a stream by name, and unloads the library again. Prints "result R after T ms, Q queries,
// loaded L": the library has to give up on the name within its own bound (the system's
// resolver would wait far longer), and stay loaded under the look-up it left running.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "halvic.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("cannot load %s: %s\n", argv[1], ::dlerror());
    return 2;
  }
  auto create = reinterpret_cast<decltype(&Halvic_Create)>(::dlsym(library, "Halvic_Create"));
  auto query = reinterpret_cast<decltype(&Halvic_QueryStreamInfo)>(
      ::dlsym(library, "Halvic_QueryStreamInfo"));
  auto destroy = reinterpret_cast<decltype(&Halvic_Destroy)>(::dlsym(library, "Halvic_Destroy"));
  if (create == nullptr || query == nullptr || destroy == nullptr) return 2;

  Halvic_Stub* stub = create();
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  const auto begun = std::chrono::steady_clock::now();
  const int32_t result = query(stub, "vodu://silent.example.test:9000/a.ts", &type, text);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
  destroy(stub);
  ::dlclose(library);
  // Still there: the look-up's thread waits inside it.
  const bool loaded = ::dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr;
  // The queries that reached the silent resolver: proof that the name was really asked for.
  int queries = 0;
  char datagram[512];
  while (::recv(resolver, datagram, sizeof datagram, MSG_DONTWAIT) > 0) ++queries;
  std::printf("result %d after %lld ms, %d queries, loaded %d\n", static_cast<int>(result),
              static_cast<long long>(took), queries, loaded ? 1 : 0);
  std::fflush(stdout);
  // The abandoned look-up still waits in the system's resolver; the exit ends it.
  ::_exit(0);
}
