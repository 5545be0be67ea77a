// What a Halvic_Stub holds and does: its transport, reassembler, reply slot, the host's frame
// callback and notify target, and the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "client/busy_mark.h"
#include "client/reply_slot.h"
#include "halvic.h"
#include "protocol/frame_assembler.h"
#include "protocol/requests.h"
#include "transport/net_client.h"

namespace halvic {

// The life of a client and its session.
//
// A client (Halvic_Create or the class's constructor) starts idle: no socket, no thread. The
// first GetFileInfo starts a session in the transport: a socket, queues and three threads that
// share the session object. The receive thread feeds each received block to the reassembler
// (kReceiver's take), the delivery thread dispatches the records it finished (act); a frame
// reaches the host's callback from there. The session's threads touch the client only through
// these calls and the broken-connection report. The session ends in one of three ways, all through
// NetClient::Stop, which ends it once however many threads ask: Disconnect, a broken connection
// (OnBroken, on a transport thread) or the client's destroy. A later GetFileInfo starts a new
// session on the same client.
//
// Every destroy goes through Release, the one place that decides when the client goes:
// - On any thread but the client's own dispatch, at once: ~ClientCore stops the session and,
//   on a host thread, waits for its threads, so no callback runs or begins afterwards.
// - Inside the client's own dispatch (the host destroys it from its frame callback), the
//   client cannot go while that callback is on the stack. Release stops the session (the
//   records still queued are dropped) and marks the destroy; the dispatch (Act, or OnReceive for
//   blocks handed to the class) then deletes the client as the last thing it does, once the
//   host's callback has returned. The transport is thereby destroyed on one of its own threads:
//   ~NetClient waits for the session's other calls into the client (a block being taken in, a
//   broken-connection report) to end, then lets the threads run out on their own reference to
//   the session.
// - The auto-destroy flag routes the notification OnDisconnected to Release too. The library
//   never raises that notification today, so the flag changes nothing a host can see.
class ClientCore {
 public:
  // The longest waits for a reply: of a file-information query and an open, and of a seek.
  static constexpr std::chrono::milliseconds kReplyWait{1000};
  static constexpr std::chrono::milliseconds kSeekWait{50};

  explicit ClientCore(Halvic_Stub& owner);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  int32_t SetCallback(FrameCallback callback, void* user);
  void SetAutoDestroy(int32_t flag) { auto_destroy_.store(flag); }
  int32_t AutoDestroy() const { return auto_destroy_.load(); }

  int32_t GetFileInfo(const char* host, const char* port, const char* path, StreamInfo* info);
  int32_t Connect(const char* text, HALVIC_WINDOW window, uint32_t message);
  int32_t AskForNextFrames();
  int32_t SetPos(uint32_t position);
  int32_t Disconnect();
  bool IsConnected() const { return connected_.load(); }
  int32_t GetStreamType(HALVIC_StreamType* type) const;
  const char* GetStreamDetail() const;

  // The transport's callback, with the client's data or (null, 0) for a broken connection.
  // When the host destroyed the client from inside it, the client is gone on return.
  void OnReceive(const std::uint8_t* data, std::uint32_t length);

  // The transport's receiver of a running connection (user: the Halvic_Stub): the receive
  // thread feeds the reassembler, the delivery thread dispatches its records.
  static const SplitReceiver kReceiver;

  // The default frame delivery and disconnect notification.
  void DeliverFrame(void* data, std::uint32_t length);
  void NotifyDisconnected();

  // Destroys `client` now, or, inside its own dispatch, when the dispatch unwinds (see above).
  // Nothing of the client may be touched after the call.
  static void Release(Halvic_Stub& client);

  // Test seam: other waits than kReplyWait and kSeekWait, for a harness that runs thousands of
  // commands. Set before the first command.
  void SetWaitsForTest(std::chrono::milliseconds reply, std::chrono::milliseconds seek) {
    reply_wait_ = reply;
    seek_wait_ = seek;
  }

 private:
  // Sends a request that expects a reply and waits up to `limit` for the reply to it (not
  // for a late reply to an earlier one). False on a time-out. When an earlier request's reply
  // is still out, it is waited for a short while first; when it does not come the connection is
  // renewed (Renew), since no count can then tell which request a reply answers.
  bool Ask(const Request& request, std::chrono::milliseconds limit, std::uint8_t* type,
           ReplySlot::Text* text);
  bool AskOnce(const Request& request, std::chrono::milliseconds limit, std::uint8_t* type,
               ReplySlot::Text* text);
  // A new connection to the same server in place of the running one, with the stream opened
  // again when it was; records of the old one are dropped. On a host thread only. False when
  // it could not be made: the connection is then broken, and the host told as for any break.
  bool Renew();
  void OnBroken();
  void PostBrokenNotice();
  // `body` holds the record's `length` bytes, the type byte first. Whether it answered the
  // command that waits.
  bool Dispatch(std::uint8_t type, const std::uint8_t* body, std::uint32_t length);
  // Dispatches up to a handful of records; whether more wait. When the host destroyed the
  // client from inside it, the client is gone on return (and false is returned).
  bool DispatchSome();
  // On the receive thread, just after a reply was taken in: dispatches the queued records
  // there when they are only replies and no dispatch runs, so that a waiting command is
  // answered without the delivery thread's wake-up. Whether nothing is left for that thread;
  // sets *answered when a waiting command got its reply.
  bool DispatchRepliesHere(bool* answered);

  static void ReserveRoom(std::uint32_t wanted, ReceiveRoom* room, void* user);
  static bool TakeReceived(const ReceiveRoom& room, std::uint32_t length, bool* prompt,
                           bool* answered, void* user);
  static bool HasRoom(void* user);
  static bool Act(void* user);
  static void Idle(int stage, void* user);

  Halvic_Stub& owner_;
  std::atomic<int32_t> auto_destroy_{0};
  std::atomic<bool> connected_{false};

  // Guards the callback pair and the notify target, which host threads replace while the
  // transport's threads read them.
  mutable std::mutex host_lock_;
  FrameCallback callback_ = nullptr;
  void* callback_user_ = nullptr;
  HALVIC_WINDOW notify_window_{};
  uint32_t notify_message_ = 0;

  std::chrono::milliseconds reply_wait_ = kReplyWait;
  std::chrono::milliseconds seek_wait_ = kSeekWait;
  ReplySlot reply_;
  StreamInfo info_;
  std::string path_;
  // The server of the running connection, for a renewal, and whether it opened path_.
  std::string host_;
  std::int32_t port_ = 0;
  std::atomic<bool> opened_{false};
  FrameAssembler assembler_;
  BusyMark busy_;

  // Held by whoever dispatches records: replies dispatched on the receive thread then never
  // overtake the frames before them.
  std::mutex dispatch_lock_;
  // The thread inside OnReceive's dispatch, and whether a destroy waits for it to finish.
  std::atomic<std::thread::id> dispatch_thread_{};
  std::atomic<bool> destroy_requested_{false};

  // Last, so that it is destroyed first: its threads never outlive the fields above.
  NetClient transport_;
};

}  // namespace halvic
