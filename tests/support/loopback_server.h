// A small TCP server on 127.0.0.1 (or ::1) for tests: it accepts on an ephemeral port, records what
// each connection receives, sends scripted bytes, closes connections on request and counts
// them. A responder, when set, answers each arrival of bytes on the connection's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvic::test {

using std::chrono::milliseconds;

// A socket handle of the test's own socket layer.
using TestSocket = std::intptr_t;

class LoopbackServer {
 public:
  class Connection {
   public:
    // Sends all the bytes, blocking as long as the peer holds them back. False when the
    // connection fails first.
    bool Send(std::string_view bytes);
    // Sends each piece as a TCP segment of its own: no delay, and a pause between pieces.
    bool SendSegments(const std::vector<std::string>& pieces,
                      milliseconds pause = milliseconds(20));
    // Fixes the system's receive buffer for the connection at about `bytes`, in place of the
    // size it grows to on its own (megabytes, under Wine even while nothing is read).
    void SetReceiveBuffer(int bytes);
    // Closes from the server's side. With reset, the peer sees a reset instead of a close.
    void Close(bool reset = false);

   private:
    friend class LoopbackServer;
    explicit Connection(TestSocket socket) : socket_(socket) {}

    TestSocket socket_;
    std::mutex send_lock_;
    std::atomic<bool> closing_{false};
    bool peer_closed_ = false;  // guarded by the server's lock
    bool finished_ = false;     // the reader has ended; guarded by the server's lock
    std::string received_;      // guarded by the server's lock
    std::thread reader_;
  };

  // Called on the connection's thread with the bytes that just arrived and all received so
  // far (the new bytes included).
  using Responder =
      std::function<void(Connection& connection, std::string_view arrived, std::string_view all)>;

  enum class Family { kIPv4, kIPv6 };

  // Listens on 127.0.0.1, or on ::1 for kIPv6.
  explicit LoopbackServer(Family family = Family::kIPv4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // False when the server could not listen; the tests then fail with that message.
  bool ok() const { return listener_ != -1; }
  std::uint16_t port() const { return port_; }

  // Set before the connections it is meant for arrive.
  void SetResponder(Responder responder);

  // Connections accepted so far, and those closed by neither side yet.
  std::size_t ConnectionCount() const;
  std::size_t OpenCount() const;
  bool WaitForConnections(std::size_t count, milliseconds limit) const;
  // Waits until no accepted connection is open any more (the peers closed them) and the
  // threads that served them have been joined, so that a count of the process's handles taken
  // afterwards holds none of them.
  bool WaitForAllClosed(milliseconds limit) const;

  // The bytes received on connection `index` (in order of acceptance) so far.
  std::string Received(std::size_t index) const;
  bool WaitForReceived(std::size_t index, std::size_t bytes, milliseconds limit) const;
  // Waits until the peer of connection `index` has closed or reset it.
  bool WaitForPeerClosed(std::size_t index, milliseconds limit) const;

  // Null for an index that has not been accepted.
  Connection* At(std::size_t index) const;

 private:
  void AcceptLoop();
  void ReadLoop(Connection* connection);
  // Joins the readers that have ended, so threads of closed connections do not pile up.
  void JoinFinishedReaders();

  TestSocket listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t open_ = 0;
  std::size_t joined_ = 0;  // readers joined by the acceptor
  Responder responder_;
  std::thread acceptor_;
};

// An ephemeral port on 127.0.0.1 where, right after this returns, nothing listens.
std::uint16_t UnusedPort();

// Whether port 4464 of 127.0.0.1 could be taken, and a server listening there (while it lives).
class FixedPortListener {
 public:
  explicit FixedPortListener(std::uint16_t port);
  ~FixedPortListener();
  FixedPortListener(const FixedPortListener&) = delete;
  FixedPortListener& operator=(const FixedPortListener&) = delete;
  bool ok() const { return socket_ != -1; }
  // Waits for one connection and closes it. False when none came within the limit.
  bool AcceptOne(milliseconds limit);

 private:
  TestSocket socket_ = -1;
};

}  // namespace halvic::test
