/*
 * Runs the server in a forked child, tied to the parent by two pipes. The first brings the port up
 * once the server has started, and the constructor blocks on it. The second carries no data: the
 * destructor closes it, which ends the child's wait, and then reaps the child.
 */
#include "server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace bench {

namespace {

// Leaves through _exit on every path, so exit handlers and stdio buffers copied from the parent
// never run or flush here.
[[noreturn]] void RunChild(const halvic::server::ServerOptions& options, int port_fd, int stop_fd) {
  int code = 0;
  try {
    halvic::server::Server server(options);
    server.Start();
    const std::uint16_t port = server.Port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(port_fd);
    char byte = 0;
    // The parent closes its end when done, or by ending: either way the read returns.
    while (::read(stop_fd, &byte, 1) > 0) {
    }
    server.Stop();
  } catch (const std::exception&) {
    code = 1;
  }
  ::_exit(code);
}

}  // namespace

ServerProcess::ServerProcess(const halvic::server::ServerOptions& options) {
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(stop_pipe) != 0) {
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    RunChild(options, port_pipe[1], stop_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  stop_fd_ = stop_pipe[1];
  // A child that fails before writing closes the last write end by exiting, so this read returns 0
  // instead of blocking.
  const bool got = ::read(port_pipe[0], &port_, sizeof port_) == sizeof port_;
  ::close(port_pipe[0]);
  // A throwing constructor gets no destructor call, so the pipe and child are cleaned up here.
  if (!got) {
    ::close(stop_fd_);
    ::waitpid(child_, nullptr, 0);
    throw std::runtime_error("the reference server did not start");
  }
}

ServerProcess::~ServerProcess() {
  ::close(stop_fd_);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace bench
