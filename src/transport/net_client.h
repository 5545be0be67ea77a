// The transport of one client object: one TCP connection, its send and received queues, three
// worker threads and the diagnostic log.
//
// Every start makes a session of its own (socket, queues, threads), shared by reference
// between the transport and the session's threads: the threads never touch the NetClient, so
// it may be destroyed on any thread, one of its own included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/client_socket.h"
#include "transport/diagnostic_log.h"

namespace halvic {

// (nullptr, 0, user) for a closed or failed connection: the receiver's report.
using ReceiveCallback = void (*)(const std::uint8_t* data, std::uint32_t length, void* user);

// Where one receive goes: memory of the receiver's, in up to kMostParts parts filled in turn,
// which it holds for the receive until `take`.
struct ReceiveRoom {
  // A planned receive puts each fragment header and each fragment's data in a part of its own.
  static constexpr std::uint32_t kMostParts = 32;
  platform::IoSpan parts[kMostParts];
  void* tokens[kMostParts];  // the receiver's own, one a part
  std::uint32_t count = 0;
};

// A receiver that takes the received bytes in on the receive thread and acts on what they made
// on the delivery thread: the bytes are received into the receiver's own memory and read while
// they are still in the cache of the thread that received them, and the delivery thread only
// hands on the finished work.
struct SplitReceiver {
  // On the receive thread, before each receive: fills `room` with room for up to `wanted`
  // bytes, at least one, or with no part when there is no memory for it (which fails the
  // receive).
  void (*reserve)(std::uint32_t wanted, ReceiveRoom* room, void* user);
  // On the receive thread after each receive, with the room `reserve` gave: takes in the
  // `length` bytes the receive put into its parts in turn (0 when it received nothing; the room
  // then just goes back). Sets *prompt when what they made must reach `act` without delay (else the
  // delivery thread may be woken for it only once more has come, or once the socket has
  // nothing more). Whether it left work for `act` (a receive that made nothing, or whose work
  // the receiver did at once, wakes nobody).
  // Sets *answered when they answered a command that waits (its reply handed over at once),
  // which lets the receive thread park until it is needed again (NetClient::SendCommand).
  bool (*take)(const ReceiveRoom& room, std::uint32_t length, bool* prompt, bool* answered,
               void* user);
  // On the receive thread before it reads the socket, and on the delivery thread: whether the
  // work taken in and not yet acted on leaves room for more. While it does not, the socket is
  // not read, so TCP holds the server back. It must read what `act` changes through a
  // sequentially consistent atomic, which the wait for room relies on.
  bool (*has_room)(void* user);
  // On the delivery thread: acts on some of the work taken in; whether any is left.
  bool (*act)(void* user);
  // (nullptr, 0) for a closed or failed connection, on the receive or the send thread.
  ReceiveCallback report;
  // On the delivery thread, once it has had no work for kIdleWaitMs (stage 1), and once more
  // after kDeepIdleWaitMs more (stage 2), until work comes again: lets the receiver give back
  // what it keeps for a busy stream. It may run while a receive waits for bytes.
  void (*idle)(int stage, void* user);
  // The room `reserve` is asked for: this at first, doubling while receives fill it, halving
  // while they fill a quarter of it, never past the largest.
  std::uint32_t smallest_receive;
  std::uint32_t largest_receive;
  // The system's receive buffer for the connection, the bytes it may hold before the receive
  // thread takes them in; 0 leaves it to the system (which grows it to many megabytes for a
  // fast stream, more than thousands of connections can all have).
  std::uint32_t system_receive_buffer;
};

class NetClient {
 public:
  // How long a connection is without work before its receiver is told it idles.
  static constexpr std::uint32_t kIdleWaitMs = 250;
  static constexpr std::uint32_t kDeepIdleWaitMs = 1000;

  // The most one Send takes.
  static constexpr std::uint32_t kMostSendBytes = 4096;

  // The threads of a start, in the order they are created.
  enum Thread : int { kWorkThread = 0, kRecvThread = 1, kSendThread = 2 };

  NetClient();
  // Stops first if still started. Safe from any thread, also a transport thread: that is a
  // client destroyed from its own callback (the life of a client: client/client_core.h).
  virtual ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Connects to host at the low 16 bits of port (as ClientSocket::TryConnect does: a dotted IPv4
  // address within 500 ms, else resolved) and runs the threads, which hand the received bytes to
  // `receiver` (all its functions set, its receive sizes given). A close or a failed receive is
  // reported once the delivery thread has acted on all the work taken in before it. False, with a
  // log line, when a step fails (and without one for missing arguments); the transport is then
  // idle.
  bool Start(const SplitReceiver& receiver, void* user, const char* host, std::int32_t port);

  // Ends the running start once, however many threads call it. On a thread that is not one
  // of the transport's own it also waits until the start's threads have ended, so no callback
  // of that start runs or begins afterwards. On a transport thread (inside a callback) it
  // never waits.
  void Stop();

  // Sends the bytes in order after those of earlier calls: from the calling thread when
  // nothing is queued and the socket takes them at once, else through a copy queued for the
  // send thread. Refuses (false) null bytes, a count of 0 or over 4096, and a transport that is
  // not started. Requests the peer has not taken are held up to SendQueue::kCapacity bytes: one
  // that does not fit breaks the connection (reported as a broken connection by the send
  // thread) and is refused.
  bool Send(const std::uint8_t* data, std::uint32_t count);

  // Sends a command, a request whose reply a host thread waits for, as Send does. Once the
  // receive thread has handed over a command's reply and found nothing more, it parks, and the
  // next command's thread receives its reply itself (ReceiveForCommand) with no other thread
  // woken, until a request that is not a command goes (Send), bytes come that are not only
  // replies, the peer ends the connection or the start stops.
  bool SendCommand(const std::uint8_t* data, std::uint32_t count);

  enum class HostReceive {
    kReceived,   // bytes came that left no work for the delivery thread; still parked
    kNotParked,  // the receive thread receives (or no start runs): wait for the reply instead
    kGaveBack,   // the receive thread has the socket again (frames came, an end, the limit)
  };
  // On a host thread that waits for its command's reply: one receive, within limit_ms, in the
  // parked receive thread's place, whose take hands the reply over.
  HostReceive ReceiveForCommand(std::uint32_t limit_ms);

  void WriteLog(const char* message);

  bool IsStarted() const;

  // The log file's full path; empty when there is no log.
  const char* LogPath() const { return log_path_; }

  // The most bytes the send queue of the running start has held (0 when none runs).
  std::size_t SendQueuePeakBytes() const;

  // Test seams, all taking effect at the next Start.
  void SetLogPathForTest(const char* path);
  void SetSendHookForTest(ClientSocket::SendHook hook, void* context);
  // Makes the creation of that thread fail as if the system had refused it with `code`; a
  // code of 0 lets it be created again.
  void FailThreadForTest(Thread thread, int code);
  // The system's send and receive buffer sizes of the running start's connection; false when
  // none runs.
  bool ReadBufferBytesForTest(std::uint32_t* send_bytes, std::uint32_t* receive_bytes) const;

 private:
  class Session;

  bool SendRequest(const std::uint8_t* data, std::uint32_t count, bool command);
  int RunConnectionSteps(Session& session, const char* host, std::int32_t port);
  int LaunchThreads(const std::shared_ptr<Session>& session);
  void LogWithCode(const char* format, int code);

  std::mutex start_lock_;             // one Start at a time
  mutable std::mutex lock_;           // guards session_
  std::shared_ptr<Session> session_;  // the running start, or a stopped one not yet ended
  char log_path_[kLogPathCapacity];
  ClientSocket::SendHook send_hook_ = nullptr;
  void* send_context_ = nullptr;
  int failing_thread_ = -1;
  int failing_code_ = 0;
};

}  // namespace halvic
