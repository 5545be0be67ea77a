#include "transport/net_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/net.h"
#include "platform/system.h"
#include "transport/send_queue.h"
#include "transport/wakeup.h"

namespace halvic {

namespace {

// A connection that is not made is logged and reported with this one code on every system,
// whatever the system's own reason; it is the library's, not a code of the socket layer here.
constexpr int kConnectFailedCode = 10060;
constexpr int kWrongVersionCode = -1;
constexpr int kThreadCount = 3;
// After a failed send, how often the send thread looks whether the receive thread met the
// peer's close, and how long a quiet receive side may take before the break is reported anyway.
constexpr std::chrono::milliseconds kEndLook{10};
constexpr std::chrono::milliseconds kQuietEnd{500};
// A sleeping delivery thread is woken at the latest once this much has
// been received since it was last woken or seen awake, whatever the bytes made.
constexpr std::size_t kWakeBytes = 512u << 10;

}  // namespace

// Everything of one start. The transport and each of the start's threads hold a reference;
// the last one to let go closes the socket and releases the socket layer.
class NetClient::Session {
 public:
  Session(const SplitReceiver& receiver, void* user)
      : callback_(receiver.report), split_(receiver), user_(user) {}

  ~Session() {
    socket.Release();
    if (layer_started) platform::ReleaseNetwork();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool stopped() const { return stopped_.load(); }

  // The stop's whole effect, once: ends every wait of the threads, drops what is queued and
  // makes sure no callback begins afterwards. Never waits.
  void StopOnce() {
    if (stopped_.exchange(true)) return;
    socket.Abort();
    data_wake_.Stop();
    send_wake.Stop();
    space_wake_.Stop();
    delivered_wake_.Stop();
    { std::lock_guard<std::mutex> guard(role_lock_); }
    role_changed_.notify_all();
    OpenGate();
  }

  // Lets the threads begin; they end at once if the start has been stopped.
  void OpenGate() {
    {
      std::lock_guard<std::mutex> guard(gate_lock_);
      gate_open_ = true;
    }
    gate_changed_.notify_all();
  }

  bool OnOwnThread() const {
    auto self = std::this_thread::get_id();
    for (const auto& id : thread_ids_) {
      if (id == self) return true;
    }
    return false;
  }

  // For a thread that is not one of the start's own: waits until they have all ended.
  void JoinThreads() {
    std::lock_guard<std::mutex> guard(thread_lock_);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // For one of the start's own threads: lets them run out on their own references.
  void DetachThreads() {
    std::lock_guard<std::mutex> guard(thread_lock_);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.detach();
    }
  }

  // Ends a stopped start's threads the one way the calling thread may.
  void Finish() {
    if (OnOwnThread()) {
      DetachThreads();
    } else {
      JoinThreads();
    }
  }

  // Creates one thread; 0 or the system's error code.
  int Launch(Thread which, void (*routine)(std::shared_ptr<Session>),
             const std::shared_ptr<Session>& self) {
    try {
      threads_[which] = std::thread(routine, self);
      thread_ids_[which] = threads_[which].get_id();
      return 0;
    } catch (const std::system_error& error) {
      return error.code().value() != 0 ? error.code().value() : -1;
    } catch (...) {
      return -1;
    }
  }

  // A request found the send queue full: the peer has not read a bound's worth of requests.
  // That is a broken connection, reported by the send thread; the abort ends any send of it
  // that waits for the peer.
  void Overflow() {
    overflowed_.store(true);
    socket.Abort();
    send_wake.Signal();
  }

  static void WorkThread(std::shared_ptr<Session> self);
  static void RecvThread(std::shared_ptr<Session> self);
  static void SendThread(std::shared_ptr<Session> self);

  ClientSocket socket;
  SendQueue send_queue;
  Wakeup send_wake;
  std::mutex send_lock;  // held by whoever writes to the socket
  bool layer_started = false;

 private:
  bool WaitForGate() {
    std::unique_lock<std::mutex> guard(gate_lock_);
    gate_changed_.wait(guard, [this] { return gate_open_; });
    return !stopped();
  }

  // Every call into the owner: once stopped no call begins; one that began before runs to its
  // end. The count is raised before the stopped flag is read (both sequentially consistent),
  // so a stop either keeps the call from beginning or sees it in the count. Whether it began.
  template <typename Call>
  bool CallOwner(const Call& call) {
    in_callback_.fetch_add(1);
    const bool began = !stopped();
    if (began) call();
    in_callback_.fetch_sub(1);
    // Lowered before the look (both sequentially consistent), as the waiter says it waits
    // before it looks at the count: one of the two sees the other.
    if (callbacks_awaited_.load()) {
      std::lock_guard<std::mutex> guard(callbacks_lock_);
      callbacks_left_.notify_all();
    }
    return began;
  }

  void Deliver(const std::uint8_t* data, std::uint32_t length) {
    CallOwner([&] { callback_(data, length, user_); });
  }

  // With a split receiver: one receive into the owner's room, counted as a call into the owner
  // (the bytes land in its memory, so a destroy waits for the receive to end; a stop ends its
  // wait). Whether it began; the status and count are the receive's.
  bool ReceiveForOwner(std::uint32_t wanted, std::uint32_t limit_ms, platform::IoStatus* status,
                       std::uint32_t* received, bool* answered = nullptr,
                       bool* work_left = nullptr) {
    *status = platform::IoStatus::kFailed;
    *received = 0;
    bool prompt = false;
    bool work = false;
    bool replied = false;
    const platform::BeforeWait before_wait{&Session::WakeForWaitingWork, this};
    const bool began = CallOwner([&] {
      ReceiveRoom room;
      split_.reserve(wanted, &room, user_);
      if (room.count > ReceiveRoom::kMostParts) room.count = ReceiveRoom::kMostParts;
      if (room.count > 0) {
        *status = socket.ReceiveInto(room.parts, room.count, received, limit_ms, &before_wait);
      }
      work = split_.take(room, *status == platform::IoStatus::kOk ? *received : 0, &prompt,
                         &replied, user_);
    });
    if (began && *status == platform::IoStatus::kOk && *received > 0) {
      TookIn(*received, prompt, work);
    }
    if (answered != nullptr) *answered = replied;
    if (work_left != nullptr) *work_left = work;
    return began;
  }

  // With a split receiver, after the owner took `bytes` in: tells the delivery thread.
  void TookIn(std::uint32_t bytes, bool prompt, bool work) {
    unwoken_bytes_ += bytes;
    received_total_.fetch_add(bytes, std::memory_order_relaxed);
    // A delivery thread that is awake finds the work on its own: only a sleeping one is woken,
    // which spares a busy stream a wake-up per receive. Both sides say what they do before
    // they look at the other (sequentially consistent), so one of them sees the other. While
    // more bytes are waiting in the socket, a sleeping one is woken only when the owner says
    // the work is prompt (a reply, or a good amount of it) or after kWakeBytes (so a stream of
    // bytes that make nothing keeps nothing waiting): the receive thread wakes it anyway
    // before it waits (for bytes or for room), so nothing waits longer than the bytes behind it
    // take to arrive.
    if (!work) return;
    work_ready_.store(true);
    if (!delivery_sleeps_.load()) {
      unwoken_bytes_ = 0;
    } else if (prompt || unwoken_bytes_ >= kWakeBytes) {
      WakeDelivery();
    }
  }

  void WakeDelivery() {
    unwoken_bytes_ = 0;
    data_wake_.Signal();
  }

  // With a split receiver, before the receive thread waits: wakes a sleeping delivery thread
  // for the work it has not yet been woken for.
  void WakeForWaitingWork() {
    if (work_ready_.load() && delivery_sleeps_.load()) WakeDelivery();
  }
  static void WakeForWaitingWork(void* session) {
    static_cast<Session*>(session)->WakeForWaitingWork();
  }

  // With a split receiver, before a receive: waits while the owner has no room for more work.
  // False once stopped.
  bool WaitForRoom() {
    for (;;) {
      bool room = false;
      if (!CallOwner([&] { room = split_.has_room(user_); })) return false;
      if (room) break;
      // Said before the second look, which the delivery thread's offer of room then cannot
      // slip between: both sides write, then read, sequentially consistent (the owner's count
      // of waiting work is).
      receive_held_.store(true);
      if (!CallOwner([&] { room = split_.has_room(user_); })) return false;
      if (room) break;
      WakeForWaitingWork();
      if (!space_wake_.Wait()) return false;
    }
    receive_held_.store(false);
    return true;
  }

  // With a split receiver, after acting: wakes a receive thread that waits for room, if there
  // is room now.
  void OfferRoom() {
    if (!receive_held_.load()) return;
    bool room = false;
    CallOwner([&] { room = split_.has_room(user_); });
    if (room) space_wake_.Signal();
  }

  // With a split receiver: the delivery thread's whole work, and the receive thread's.
  void ActUntilStopped();
  void ReceiveUntilEnd();

  // The receive thread, right after it handed a command its reply and found the socket empty:
  // steps aside until it is resumed (a request that is not a command, or a host receive that
  // met more than its reply), the peer ends the connection or the start stops. Meanwhile the
  // next command's host thread receives its reply itself, with no thread woken for it. False
  // once stopped.
  bool Park() {
    {
      std::lock_guard<std::mutex> guard(role_lock_);
      // A command that waits for this thread to take its reply in, or bytes coming that are
      // not replies: no park.
      if (unpark_asked_ || commands_answered_ < commands_sent_) {
        unpark_asked_ = false;
        return true;
      }
      role_ = Receiver::kParked;
    }
    const platform::IoStatus waited = socket.WaitForPeerEnd();
    std::unique_lock<std::mutex> guard(role_lock_);
    // A host thread that receives has the socket until it gives it back.
    role_changed_.wait(guard, [this] { return role_ != Receiver::kHost || stopped(); });
    role_ = Receiver::kThread;
    socket.Resumed();
    return waited != platform::IoStatus::kAborted && !stopped();
  }

 public:
  // A host thread's receive for its command while the receive thread is parked (see Park).
  NetClient::HostReceive ReceiveAsHost(std::uint32_t limit_ms) {
    {
      std::lock_guard<std::mutex> guard(role_lock_);
      if (role_ != Receiver::kParked || stopped()) return HostReceive::kNotParked;
      role_ = Receiver::kHost;
    }
    platform::IoStatus status = platform::IoStatus::kFailed;
    std::uint32_t received = 0;
    bool work_left = false;
    bool answered = false;
    const bool began = ReceiveForOwner(split_.smallest_receive, limit_ms, &status, &received,
                                       &answered, &work_left);
    // Only bytes that left no work keep the receive thread parked: frames, the peer's end, a
    // failure, a stop or the limit give the socket back to it.
    const bool keep = began && status == platform::IoStatus::kOk && received > 0 && !work_left;
    {
      std::lock_guard<std::mutex> guard(role_lock_);
      if (answered) ++commands_answered_;
      if (keep && !unpark_asked_) {
        role_ = Receiver::kParked;
      } else {
        role_ = Receiver::kThread;
        unpark_asked_ = false;
        socket.Resume();
      }
    }
    role_changed_.notify_all();
    return keep ? HostReceive::kReceived : HostReceive::kGaveBack;
  }

  // A command is about to be sent, or was not after all: the receive thread parks only once
  // every command sent has had its reply handed over.
  void CountCommand(bool sent) {
    std::lock_guard<std::mutex> guard(role_lock_);
    if (sent) {
      ++commands_sent_;
    } else {
      --commands_sent_;
    }
  }

  // The receive thread handed a command its reply.
  void CountAnswer() {
    std::lock_guard<std::mutex> guard(role_lock_);
    ++commands_answered_;
  }

  // Bytes are coming that no command waits for (frames): a parked receive thread must take them.
  void Unpark() {
    std::lock_guard<std::mutex> guard(role_lock_);
    if (role_ == Receiver::kParked) {
      role_ = Receiver::kThread;
      socket.Resume();
    } else {
      // Receiving now (it must not park next), or a host thread is: it gives the socket back.
      unpark_asked_ = true;
    }
  }

  // For the transport destroyed inside a callback of its own: the start's other threads may be
  // inside a callback into the same owner at that moment, and the owner is about to go. Waits
  // until the calling thread's own call is the only one left. Call after StopOnce, so that no
  // new call begins meanwhile; the other calls never wait for this thread.
  // (A mutex and a condition, not the count's own wait: the C++ library of the Windows build
  // waits on an atomic with a look and a sleep that a notify can slip between, and the wait
  // then lasts for ever.)
  void WaitForOtherCallbacks() {
    callbacks_awaited_.store(true);
    std::unique_lock<std::mutex> guard(callbacks_lock_);
    callbacks_left_.wait(guard, [this] { return in_callback_.load() <= 1; });
  }

 private:
  // A broken connection: the one report of it, however many threads meet the failure, then
  // the stop. Only the thread that makes the report stops the start, and only after it: a stop
  // from another thread that met the same failure would keep the report from being made.
  void Break() {
    if (reported_broken_.exchange(true, std::memory_order_acq_rel)) return;
    Deliver(nullptr, 0);
    StopOnce();
  }

  // A send failed (neither a stop nor an overflow): the peer has gone, often with bytes it sent
  // before its close still to be received and delivered. The receive thread meets the close
  // after them and reports it once they are delivered (EndOfReceive), so the report is left to
  // it; it is made here only when the receive thread does not get there: no bytes coming while
  // it is not held back by its owner, and no close.
  void BreakAfterSendFailure() {
    std::uint64_t seen = received_total_.load(std::memory_order_relaxed);
    auto quiet_since = std::chrono::steady_clock::now();
    while (!stopped() && !receive_ended_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(kEndLook);
      const std::uint64_t total = received_total_.load(std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      if (total != seen || receive_held_.load()) {
        seen = total;
        quiet_since = now;
      } else if (now - quiet_since >= kQuietEnd) {
        break;
      }
    }
    if (!receive_ended_.load(std::memory_order_acquire)) Break();
  }

  // The receive thread met the end of the connection (the peer's close or a failed receive):
  // it reports that once the delivery thread has handed over every block received before, so
  // that a client reading slower than the server sent still gets all of it.
  void EndOfReceive() {
    receive_ended_.store(true, std::memory_order_release);
    data_wake_.Signal();
    if (!delivered_wake_.Wait()) return;  // stopped meanwhile, which is no news
    Break();
  }

  // Written before the threads exist and never again.
  const ReceiveCallback callback_;
  const SplitReceiver split_;
  void* const user_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> reported_broken_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> receive_ended_{false};
  // With a split receiver: work was taken in since the delivery thread last looked, and the
  // receive thread waits for room.
  std::atomic<bool> work_ready_{false};
  std::atomic<bool> receive_held_{false};
  std::atomic<bool> delivery_sleeps_{false};      // ... and the delivery thread sleeps for work
  std::atomic<std::uint64_t> received_total_{0};  // bytes taken in so far
  // Bytes taken in since the delivery thread was last woken or seen awake: receive thread only.
  std::size_t unwoken_bytes_ = 0;
  std::atomic<int> in_callback_{0};             // threads inside a call of the callback
  std::atomic<bool> callbacks_awaited_{false};  // a destroy waits for the others' calls to end
  std::mutex callbacks_lock_;
  std::condition_variable callbacks_left_;
  Wakeup data_wake_;       // a block waits to be delivered
  Wakeup space_wake_;      // the received queue has dropped below its bound
  Wakeup delivered_wake_;  // after the end of receiving: every received block was delivered

  // Who receives from the socket: the receive thread; nobody, with the receive thread parked
  // after a command's reply; or a host thread for its command meanwhile.
  enum class Receiver { kThread, kParked, kHost };
  std::mutex role_lock_;
  std::condition_variable role_changed_;
  Receiver role_ = Receiver::kThread;
  bool unpark_asked_ = false;  // a request that is not a command went since the role last changed
  // Commands sent and those whose reply was handed over; a command whose wait ran out before
  // its reply came is never answered, and the receive thread then parks no more.
  std::uint64_t commands_sent_ = 0;
  std::uint64_t commands_answered_ = 0;

  std::mutex gate_lock_;
  std::condition_variable gate_changed_;
  bool gate_open_ = false;

  std::mutex thread_lock_;
  std::thread threads_[kThreadCount];
  std::thread::id thread_ids_[kThreadCount];  // written before the gate opens
};

void NetClient::Session::ActUntilStopped() {
  // The idle stage the owner has been told of since work last came. The delivery thread tells
  // it: a receive is never timed out for it (a cancelled receive could lose what it took).
  int idle = 0;
  for (;;) {
    bool left = true;
    while (left) {
      work_ready_.exchange(false, std::memory_order_acq_rel);
      if (!CallOwner([&] { left = split_.act(user_); })) return;
      OfferRoom();
    }
    if (receive_ended_.load(std::memory_order_acquire)) {
      // Every take came before the mark, so what is left now is all there will be.
      if (!CallOwner([&] { left = split_.act(user_); })) return;
      if (left) continue;
      delivered_wake_.Signal();
    }
    delivery_sleeps_.store(true);
    if (work_ready_.load()) {
      delivery_sleeps_.store(false);
      continue;
    }
    Wakeup::Waited waited = Wakeup::Waited::kSignalled;
    if (idle < 2) {
      const std::uint32_t limit = idle == 0 ? kIdleWaitMs : kDeepIdleWaitMs;
      waited = data_wake_.WaitFor(std::chrono::milliseconds(limit));
    } else if (!data_wake_.Wait()) {
      waited = Wakeup::Waited::kStopped;
    }
    delivery_sleeps_.store(false);
    if (waited == Wakeup::Waited::kStopped) return;
    if (waited == Wakeup::Waited::kTimedOut) {
      ++idle;
      if (!CallOwner([&] { split_.idle(idle, user_); })) return;
    } else {
      idle = 0;
    }
  }
}

void NetClient::Session::WorkThread(std::shared_ptr<Session> self) {
  platform::RaiseCurrentThreadPriority();
  if (!self->WaitForGate()) return;
  self->ActUntilStopped();
}

void NetClient::Session::ReceiveUntilEnd() {
  // Each receive goes into room the owner gives. How much it asks for follows what the last
  // receives filled, between the owner's smallest and largest receive.
  std::uint32_t wanted = split_.smallest_receive;
  // After a receive that answered a command and left nothing else, the next one only looks
  // whether more is there: when nothing is, the thread parks.
  bool answered = false;
  for (;;) {
    // A receive takes waiting bytes without looking at the abort signal: a stop is seen here.
    if (stopped()) return;
    if (!WaitForRoom()) return;
    platform::IoStatus status = platform::IoStatus::kFailed;
    std::uint32_t received = 0;
    const std::uint32_t limit = answered ? 0 : platform::kInfinite;
    bool work = false;
    const bool looked = answered;
    if (!ReceiveForOwner(wanted, limit, &status, &received, &answered, &work)) return;
    if (looked && status == platform::IoStatus::kTimedOut) {
      answered = false;
      if (!Park()) return;
      continue;
    }
    if (status != platform::IoStatus::kOk || received == 0) {
      // A failure caused by a stop is no news for the client.
      if (status == platform::IoStatus::kOk || !stopped()) EndOfReceive();
      return;
    }
    if (answered) CountAnswer();
    answered = answered && !work && socket.CanPark();
    if (received == wanted && wanted < split_.largest_receive) {
      wanted *= 2;
    } else if (received * 4 <= wanted && wanted > split_.smallest_receive) {
      wanted /= 2;
    }
  }
}

void NetClient::Session::RecvThread(std::shared_ptr<Session> self) {
  if (!self->WaitForGate()) return;
  self->ReceiveUntilEnd();
}

void NetClient::Session::SendThread(std::shared_ptr<Session> self) {
  if (!self->WaitForGate()) return;
  // Queued requests that lie in one piece go out in one send: a burst of small requests costs
  // one system call, and each byte is sent from where it was queued. Taken, sent and consumed
  // under the send lock: a host thread that finds the queue empty while it holds the lock knows
  // that nothing taken is still unsent, so its own bytes come next.
  while (!self->stopped() && !self->overflowed_.load()) {
    std::unique_lock<std::mutex> sending(self->send_lock);
    const SendQueue::Span front = self->send_queue.Front();
    if (front.size == 0) {
      sending.unlock();
      if (!self->send_wake.Wait()) return;
      continue;
    }
    std::uint32_t total = 0;
    platform::IoStatus status =
        self->socket.SendAll(front.data, front.size, &total, platform::kInfinite);
    if (status == platform::IoStatus::kOk && total == front.size) {
      self->send_queue.Consume(total);
      continue;
    }
    sending.unlock();  // before any report: its callback may send
    // Aborted without an overflow: a stop, which is no news for the client.
    if (self->overflowed_.load()) {
      self->Break();
    } else if (status != platform::IoStatus::kAborted) {
      self->BreakAfterSendFailure();
    } else {
      self->StopOnce();
    }
    return;
  }
  if (self->overflowed_.load()) self->Break();
}

NetClient::NetClient() {
  FindLogPath(log_path_);
}

NetClient::~NetClient() {
  Stop();
  std::shared_ptr<Session> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left = std::move(session_);
  }
  // Still held only when this runs on one of the start's own threads, inside a callback.
  if (left) {
    left->WaitForOtherCallbacks();
    left->DetachThreads();
  }
}

bool NetClient::Start(const SplitReceiver& receiver, void* user, const char* host,
                      std::int32_t port) {
  if (receiver.reserve == nullptr || receiver.take == nullptr || receiver.has_room == nullptr ||
      receiver.act == nullptr || receiver.report == nullptr || receiver.idle == nullptr ||
      receiver.smallest_receive == 0 || receiver.largest_receive < receiver.smallest_receive ||
      host == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> start_guard(start_lock_);
  std::shared_ptr<Session> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ && !session_->stopped()) return false;
    previous = std::move(session_);
  }
  if (previous) previous->Finish();
  previous.reset();

  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(receiver, user);
  } catch (...) {
    return false;
  }
  session->socket.SetSendHook(send_hook_, send_context_);
  session->socket.SetReceiveBufferBytes(receiver.system_receive_buffer);
  if (RunConnectionSteps(*session, host, port) != 0) return false;
  if (LaunchThreads(session) != 0) {
    // Nothing of a failed start outlives it: the threads made so far end before the gate.
    session->StopOnce();
    session->JoinThreads();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    session_ = session;
  }
  session->OpenGate();
  return true;
}

int NetClient::RunConnectionSteps(Session& session, const char* host, std::int32_t port) {
  platform::NetworkStart start = platform::AcquireNetwork();
  if (start == platform::NetworkStart::kFailed) {
    int code = platform::LastNetError();
    LogWithCode("WSAStartUp Faild With Error: %d", code);
    return code;
  }
  if (start == platform::NetworkStart::kOtherVersion) {
    WriteLog("The Local Net Version Is not 2");
    return kWrongVersionCode;
  }
  session.layer_started = true;

  char name[100];
  int error = 0;
  if (!platform::ReadLocalHostName(name, sizeof name)) {
    error = platform::LastNetError();
    LogWithCode("gethostname faild with Error: %d", error);
    if (error != 0) return error;
  } else if (!platform::ResolveHostName(name)) {
    error = platform::LastNetError();
    LogWithCode("GetHostIp faild with Error: %d", error);
    if (error != 0) return error;
  }

  // A socket without its abort signal could never be stopped: counted as a socket failure.
  if (!session.socket.CreateAbortSignal() || !session.socket.Create(&error)) {
    if (error == 0) error = platform::LastNetError();
    LogWithCode("Create Client Socket Faild :%d", error);
    return error != 0 ? error : -1;
  }
  session.socket.SetNoLinger();
  if (!session.socket.TryConnect(host, port)) {
    LogWithCode("Create Client Socket Faild :%d", kConnectFailedCode);
    return kConnectFailedCode;
  }
  return 0;
}

int NetClient::LaunchThreads(const std::shared_ptr<Session>& session) {
  struct Step {
    Thread which;
    void (*routine)(std::shared_ptr<Session>);
    const char* message;
  };
  static constexpr Step kSteps[kThreadCount] = {
      {kWorkThread, &Session::WorkThread, "Create WorkThread Faild With Error %d"},
      {kRecvThread, &Session::RecvThread, "Create RecvThread Faild With Error %d"},
      {kSendThread, &Session::SendThread, "Create SEND Thred Faild With Error %d"},
  };
  for (const Step& step : kSteps) {
    int code = failing_thread_ == step.which && failing_code_ != 0
                   ? failing_code_
                   : session->Launch(step.which, step.routine, session);
    if (code != 0) {
      LogWithCode(step.message, code);
      return code;
    }
  }
  return 0;
}

void NetClient::Stop() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = session_;
  }
  if (!session) return;
  session->StopOnce();
  // A transport thread must not wait for its own start: the stop ends there, and whoever
  // comes next (a Stop or Start on another thread, or the destructor) ends the threads.
  if (session->OnOwnThread()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ == session) session_.reset();
  }
  session->JoinThreads();
}

bool NetClient::Send(const std::uint8_t* data, std::uint32_t count) {
  return SendRequest(data, count, false);
}

bool NetClient::SendCommand(const std::uint8_t* data, std::uint32_t count) {
  return SendRequest(data, count, true);
}

NetClient::HostReceive NetClient::ReceiveForCommand(std::uint32_t limit_ms) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = session_;
  }
  if (!session) return HostReceive::kNotParked;
  return session->ReceiveAsHost(limit_ms);
}

bool NetClient::SendRequest(const std::uint8_t* data, std::uint32_t count, bool command) {
  if (data == nullptr || count == 0 || count > kMostSendBytes) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!session_ || session_->stopped()) return false;
  Session& session = *session_;
  // What answers a command is received by the command's thread while the receive thread is
  // parked; anything else may bring bytes nobody waits for, which the receive thread takes.
  if (command) {
    session.CountCommand(true);
  } else {
    session.Unpark();
  }
  // Nothing queued and nobody sending: the bytes go out from this thread at once, sparing the
  // wake-up of the send thread, as far as the socket takes them without waiting. What it does
  // not take (or a failure, which the send thread then meets and reports) goes the usual way.
  // A scripted send always goes through the send thread.
  std::uint32_t sent = 0;
  if (!session.socket.HasSendHook() && session.send_queue.Bytes() == 0 &&
      session.send_lock.try_lock()) {
    std::lock_guard<std::mutex> sending(session.send_lock, std::adopt_lock);
    // Exact here: only Send pushes (under lock_) and only the send thread consumes (under the
    // send lock).
    if (session.send_queue.Bytes() == 0) {
      std::uint32_t n = 0;
      if (session.socket.Send(data, count, &n, 0) == platform::IoStatus::kOk) {
        sent = n < count ? n : count;
      }
    }
    if (sent == count) return true;
  }
  bool was_empty = false;
  if (!session.send_queue.Push(data + sent, count - sent, &was_empty)) {
    if (command) session.CountCommand(false);
    session.Overflow();
    return false;
  }
  if (was_empty) session.send_wake.Signal();
  return true;
}

void NetClient::WriteLog(const char* message) {
  AppendLogLine(log_path_, message);
}

void NetClient::LogWithCode(const char* format, int code) {
  char message[128];
  std::snprintf(message, sizeof message, format, code);
  WriteLog(message);
}

bool NetClient::IsStarted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ && !session_->stopped();
}

std::size_t NetClient::SendQueuePeakBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ ? session_->send_queue.PeakBytes() : 0;
}

void NetClient::SetLogPathForTest(const char* path) {
  log_path_[0] = '\0';
  if (path != nullptr && std::strlen(path) < kLogPathCapacity) {
    std::memcpy(log_path_, path, std::strlen(path) + 1);
  }
}

void NetClient::SetSendHookForTest(ClientSocket::SendHook hook, void* context) {
  send_hook_ = hook;
  send_context_ = context;
}

bool NetClient::ReadBufferBytesForTest(std::uint32_t* send_bytes,
                                       std::uint32_t* receive_bytes) const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ && !session_->stopped() &&
         session_->socket.ReadBufferBytes(send_bytes, receive_bytes);
}

void NetClient::FailThreadForTest(Thread thread, int code) {
  failing_thread_ = thread;
  failing_code_ = code;
}

}  // namespace halvic
