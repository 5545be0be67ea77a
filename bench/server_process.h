// The reference server in a child process of its own, for runs whose connections would pass
// one process's descriptor limit with both ends in it (a client holds two descriptors, the
// server two for it). Its CPU and memory are then apart from the clients' too.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "server/server.h"

namespace bench {

class ServerProcess {
 public:
  // Forks the server with these options and waits until it listens. Call while the process
  // has no other thread. Throws std::runtime_error when it does not start.
  explicit ServerProcess(const halvic::server::ServerOptions& options);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Lets the server stop and waits for the child to end.
  ~ServerProcess();

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return child_; }

 private:
  pid_t child_ = -1;
  int stop_fd_ = -1;  // the parent's end of the pipe whose close tells the child to stop
  std::uint16_t port_ = 0;
};

}  // namespace bench
