#include "client/client_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "client/decimal.h"
#include "platform/host.h"
#include "platform/system.h"
#include "protocol/receive_budget.h"
#include "protocol/requests.h"
#include "protocol/wire.h"

namespace halvic {
namespace {

using std::chrono::milliseconds;

// A reply text shorter than this may be one of the markers below.
constexpr std::size_t kMarkerTextLimit = 10;
constexpr char kNoFileMarker = 0;
constexpr char kServerFullMarker = 1;

// How long a command waits for the late reply to one that timed out before it renews the
// connection instead: a reply later than this costs a new connection, a lost one this wait.
constexpr milliseconds kLateReplyGrace{250};

// "The connection to the server broke off abnormally!" in code page 936.
constexpr char kBrokenConnectionText[] =
    "\xD3\xEB\xB7\xFE\xCE\xF1\xC6\xF7\xB5\xC4\xC1\xAC\xBD\xD3\xD2\xEC\xB3\xA3\xB6\xCF\xBF\xAA!\n";

}  // namespace

ClientCore::ClientCore(Halvic_Stub& owner) : owner_(owner) {}

ClientCore::~ClientCore() {
  connected_.store(false);
  transport_.Stop();
}

int32_t ClientCore::SetCallback(FrameCallback callback, void* user) {
  std::lock_guard guard(host_lock_);
  callback_ = callback;
  callback_user_ = user;
  return ERR_OK;
}

int32_t ClientCore::GetFileInfo(const char* host, const char* port, const char* path,
                                StreamInfo* info) {
  if (path == nullptr || info == nullptr) return ERR_INVALID_PARAM;
  const auto request = BuildFileInfoRequest(path);
  if (!request) return ERR_INVALID_PARAM;  // a path that no request can carry
  if (!connected_.load()) {
    // A new connection begins with nothing of an earlier one: no partial input, no records,
    // no requests counted. On a running connection the reassembler is left alone, so that a
    // reply on its way is counted and never lost.
    assembler_.Reset();
    reply_.NewConnection();
    opened_.store(false);
    host_ = host != nullptr ? host : "";
    port_ = ParseDecimal(port);
    // Set before the start: a connection that breaks the moment the threads run clears it
    // again, and that must not be overwritten by the start's result afterwards.
    connected_.store(true);
    if (!transport_.Start(kReceiver, &owner_, host_.c_str(), port_)) {
      connected_.store(false);
    }
  }
  if (!connected_.load()) return ERR_CONNECT;
  ReplySlot::Text text;
  if (!Ask(*request, reply_wait_, nullptr, &text)) return ERR_TIMEOUT;
  if (std::strlen(text.data()) < kMarkerTextLimit) {
    if (text[0] == kNoFileMarker) return ERR_INVALID_PARAM;
    if (text[0] == kServerFullMarker) return ERR_SERVER_FULL;
  }
  // The client keeps the result too, for GetStreamType and GetStreamDetail.
  info_.type = HALVIC_STREAM_FILE;
  info_.detail = text.data();
  *info = info_;
  return ERR_OK;
}

int32_t ClientCore::Connect(const char* text, HALVIC_WINDOW window, uint32_t message) {
  if (text == nullptr) return ERR_INVALID_URI;
  {
    std::lock_guard guard(host_lock_);
    notify_window_ = window;
    notify_message_ = message;
  }
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return ERR_INVALID_URI;
  path_ = slash + 1;
  const auto request = BuildOpenRequest(path_);
  if (!request) return ERR_INVALID_URI;
  std::uint8_t type = 0;
  if (!Ask(*request, reply_wait_, &type, nullptr)) return ERR_TIMEOUT;
  // A refused open is a failure, reported as GetFileInfo reports the same replies; any other
  // answer means the server took the open.
  if (type == MSG_NO_FILE) return ERR_INVALID_PARAM;
  if (type == MSG_SERVER_FULL) return ERR_SERVER_FULL;
  opened_.store(true);
  return ERR_OK;
}

int32_t ClientCore::AskForNextFrames() {
  const Request request = BuildNextFramesRequest();
  transport_.Send(request.data(), request.size);
  return ERR_OK;
}

int32_t ClientCore::SetPos(uint32_t position) {
  const Request request = BuildSeekRequest(position);
  ReplySlot::Text text;
  if (!Ask(request, seek_wait_, nullptr, &text)) return ERR_TIMEOUT;
  return ParseDecimal(text.data());
}

bool ClientCore::Ask(const Request& request, milliseconds limit, std::uint8_t* type,
                     ReplySlot::Text* text) {
  // Inside the dispatch no reply can come (this thread dispatches them), nor can the
  // connection be renewed: the request goes as it is.
  const bool in_dispatch = dispatch_thread_.load() == std::this_thread::get_id();
  if (!in_dispatch && connected_.load() && !reply_.InStep(std::min(limit, kLateReplyGrace)) &&
      !Renew()) {
    return false;
  }
  return AskOnce(request, limit, type, text);
}

bool ClientCore::Renew() {
  // Ends the old connection's threads first: nothing of it reaches the reassembler or the
  // reply slot afterwards.
  transport_.Stop();
  assembler_.Reset();
  reply_.NewConnection();
  const bool reopen = opened_.exchange(false);
  // A disconnect, or a break the host has been told of, while it stopped: nothing to renew.
  if (!connected_.load()) return false;
  bool renewed = transport_.Start(kReceiver, &owner_, host_.c_str(), port_);
  if (renewed && reopen) {
    const auto request = BuildOpenRequest(path_);
    std::uint8_t type = 0;
    renewed = request && AskOnce(*request, reply_wait_, &type, nullptr) && type != MSG_NO_FILE &&
              type != MSG_SERVER_FULL;
    if (renewed) opened_.store(true);
  }
  if (renewed) return true;
  // The host knew a running connection: its end is a broken connection.
  connected_.store(false);
  transport_.Stop();
  busy_.Quiet();
  PostBrokenNotice();
  return false;
}

bool ClientCore::AskOnce(const Request& request, milliseconds limit, std::uint8_t* type,
                         ReplySlot::Text* text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const ReplySlot::Ticket ticket = reply_.Ask();
  // A refused request goes unanswered: the wait runs out as for a reply that never comes.
  if (!transport_.SendCommand(request.data(), request.size)) {
    reply_.Withdraw(ticket);
    return reply_.Wait(ticket, limit, type, text);
  }
  // While the receive thread is parked this thread receives its reply itself (the receive
  // hands it over into the slot); once the receive thread has the socket, the slot's wait
  // takes the reply from it.
  auto left = [&deadline] {
    const auto rest = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, milliseconds(0));
  };
  // Inside the dispatch (a command from the frame callback) this thread holds the dispatch that
  // a receive here would hand the reply to: it only waits.
  const bool in_dispatch = dispatch_thread_.load() == std::this_thread::get_id();
  do {
    if (reply_.TryTake(ticket, type, text)) return true;
  } while (!in_dispatch && left().count() > 0 &&
           transport_.ReceiveForCommand(static_cast<std::uint32_t>(left().count())) ==
               NetClient::HostReceive::kReceived);
  return reply_.Wait(ticket, left(), type, text);
}

int32_t ClientCore::Disconnect() {
  connected_.store(false);
  transport_.Stop();
  // A connection ended while at work never tells it went quiet.
  busy_.Quiet();
  return ERR_OK;
}

int32_t ClientCore::GetStreamType(HALVIC_StreamType* type) const {
  if (!connected_.load()) return ERR_CONNECT;
  if (type == nullptr) return ERR_INVALID_PARAM;
  *type = info_.type;
  return ERR_OK;
}

const char* ClientCore::GetStreamDetail() const {
  return connected_.load() ? info_.detail.c_str() : nullptr;
}

void ClientCore::OnReceive(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) {
    if (length == 0) OnBroken();
    return;
  }
  if (length == 0) return;
  assembler_.Feed(data, length);
  // Ends when nothing is left, or with the client gone when its host destroyed it.
  while (DispatchSome()) {
  }
}

const SplitReceiver ClientCore::kReceiver = {
    .reserve = &ClientCore::ReserveRoom,
    .take = &ClientCore::TakeReceived,
    .has_room = &ClientCore::HasRoom,
    .act = &ClientCore::Act,
    .report = &Halvic_Stub::OnReceiveData,
    .idle = &ClientCore::Idle,
    .smallest_receive = ReceiveBudget::kSmallestReceive,
    .largest_receive = ReceiveBudget::kLargestReceive,
    .system_receive_buffer = ReceiveBudget::kSystemReceiveBuffer};

void ClientCore::ReserveRoom(std::uint32_t wanted, ReceiveRoom* room, void* user) {
  FrameAssembler& assembler = static_cast<Halvic_Stub*>(user)->core_->assembler_;
  // No more than the bound leaves room for, even when the bytes are all the shortest messages
  // (which cost the queue most for their size), give or take one block's worth.
  const std::size_t queued = assembler.QueuedBytes();
  const std::size_t left =
      queued < ReceiveBudget::kQueueBound ? ReceiveBudget::kQueueBound - queued : 0;
  const std::size_t fits =
      std::max<std::size_t>(left / FrameAssembler::kMostCostPerByte, ReceiveBudget::kBlockSize);
  ReceiveSpan spans[ReceiveRoom::kMostParts];
  room->count = static_cast<std::uint32_t>(
      assembler.Reserve(static_cast<std::uint32_t>(std::min<std::size_t>(wanted, fits)), spans,
                        ReceiveRoom::kMostParts));
  for (std::uint32_t i = 0; i < room->count; ++i) {
    room->parts[i] = {spans[i].data, spans[i].size};
    room->tokens[i] = spans[i].chunk;
  }
}

bool ClientCore::TakeReceived(const ReceiveRoom& room, std::uint32_t length, bool* prompt,
                              bool* answered, void* user) {
  // A reply goes to the delivery thread at once (a host thread waits for it), and so does an
  // eighth of the queue's bound, however many records that is: a sleeping delivery thread then
  // begins on it while more comes, for a wake-up a few hundred kilobytes.
  constexpr std::size_t kPromptBytes = ReceiveBudget::kQueueBound / 8;
  FrameAssembler& assembler = static_cast<Halvic_Stub*>(user)->core_->assembler_;
  ReceiveSpan spans[ReceiveRoom::kMostParts];
  for (std::uint32_t i = 0; i < room.count; ++i) {
    spans[i] = {room.parts[i].data, room.parts[i].size, static_cast<ReceiveChunk*>(room.tokens[i])};
  }
  assembler.FeedReceived(spans, room.count, length, prompt);
  *answered = false;
  if (*prompt && static_cast<Halvic_Stub*>(user)->core_->DispatchRepliesHere(answered)) {
    *prompt = false;
  }
  if (assembler.QueuedBytes() >= kPromptBytes) *prompt = true;
  return assembler.HasFrames();
}

bool ClientCore::HasRoom(void* user) {
  // Finished records wait here for the host instead of blocks in the transport: the same
  // bound holds them.
  return static_cast<Halvic_Stub*>(user)->core_->assembler_.QueuedBytes() <
         ReceiveBudget::kQueueBound;
}

bool ClientCore::Act(void* user) {
  return static_cast<Halvic_Stub*>(user)->core_->DispatchSome();
}

void ClientCore::Idle(int stage, void* user) {
  // The connection has gone quiet (a batch ended, a stream paused): what the reassembler keeps
  // for a busy stream goes back. A while later the allocator is asked to hand freed memory to
  // the system. That trim goes over every thread's heap and drops the free pages of the
  // clients still at work too, which then fault them in again: one trim for the whole process
  // every kTrimEvery for each client at work (at least every kTrimEvery), so that however many
  // stream, the trims cost them a bounded share, and once all are quiet the trim that covers
  // every shrink before it comes soon. (Every kTrimEvery whatever the load, thousands of
  // streams spent more time in the trims' faults than in streaming.)
  static constexpr auto kTrimEvery = std::chrono::milliseconds(100);
  static std::atomic<std::chrono::steady_clock::rep> last_trim{0};
  ClientCore& core = *static_cast<Halvic_Stub*>(user)->core_;
  if (stage == 1) {
    core.busy_.Quiet();
    core.assembler_.Shrink();
    return;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_trim.load(std::memory_order_relaxed);
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      kTrimEvery * std::max(1, BusyMark::WorkingNow()));
  if (now - last >= every.count() && last_trim.compare_exchange_strong(last, now)) {
    platform::GiveBackFreeMemory();
  }
}

bool ClientCore::DispatchSome() {
  // Few enough that the delivery thread soon offers the receive thread room again.
  constexpr std::size_t kRecordsAtOnce = 64;
  FrameQueue::Entry records[kRecordsAtOnce];
  {
    std::lock_guard dispatching(dispatch_lock_);
    dispatch_thread_.store(std::this_thread::get_id());
    // Taken out of the queue, not copied: the dispatch is their only holder while it acts on
    // them. Those a disconnect or destroy leaves undispatched are dropped, as the queue's are.
    const std::size_t taken = assembler_.TakeUpTo(records, kRecordsAtOnce);
    if (taken > 0) busy_.Busy();
    for (std::size_t i = 0; i < taken && connected_.load() && !destroy_requested_.load(); ++i) {
      Dispatch(records[i].type, records[i].body, records[i].length);
    }
    assembler_.RecycleAll(records, taken);
    dispatch_thread_.store(std::thread::id{});
  }
  if (destroy_requested_.load()) {
    delete &owner_;
    return false;
  }
  return connected_.load() && assembler_.HasFrames();
}

bool ClientCore::DispatchRepliesHere(bool* answered) {
  // A reply comes alone as a rule; a few more records are looked at, no more.
  constexpr std::size_t kMostRecords = 8;
  // Never waits: a dispatch that runs (the host's callback, maybe) takes the reply in turn.
  std::unique_lock dispatching(dispatch_lock_, std::try_to_lock);
  if (!dispatching.owns_lock()) return false;
  FrameQueue::Entry records[kMostRecords];
  const std::size_t taken = assembler_.TakeUnlessFrames(records, kMostRecords);
  if (taken == 0) return false;
  // No host code runs here: replies only go to the reply slot.
  for (std::size_t i = 0; i < taken && connected_.load() && !destroy_requested_.load(); ++i) {
    if (Dispatch(records[i].type, records[i].body, records[i].length)) *answered = true;
  }
  assembler_.RecycleAll(records, taken);
  return true;
}

bool ClientCore::Dispatch(std::uint8_t type, const std::uint8_t* body, std::uint32_t length) {
  switch (type) {
    case MSG_FILE_INFO:
    case MSG_SEEK:
      return reply_.Post(type, body + 1, length - 1);
    case MSG_OPEN:
      return reply_.Acknowledge(MSG_OPEN);
    case MSG_FRAMES:
      // The host's callback takes a writable pointer. The record is this dispatch's alone
      // (taken out of the queue and about to be handed back), and so are its bytes, also when
      // they lie in a receive's chunk: whatever the host writes there harms nothing.
      owner_.OnFrameData(const_cast<std::uint8_t*>(body + 1), length - 1);
      break;
    case MSG_NO_FILE: {
      const std::uint8_t empty = 0;
      return reply_.Post(MSG_NO_FILE, &empty, 0);
    }
    case MSG_SERVER_FULL: {
      const std::uint8_t full = kServerFullMarker;
      return reply_.Post(MSG_SERVER_FULL, &full, 1);
    }
    default:
      break;  // types without an action
  }
  return false;
}

void ClientCore::DeliverFrame(void* data, std::uint32_t length) {
  FrameCallback callback;
  void* user;
  {
    std::lock_guard guard(host_lock_);
    callback = callback_;
    user = callback_user_;
  }
  if (callback != nullptr) callback(user, static_cast<unsigned char*>(data), length);
}

void ClientCore::NotifyDisconnected() {
  DeliverFrame(nullptr, 0);
}

void ClientCore::OnBroken() {
  platform::WriteDebugText(kBrokenConnectionText);
  connected_.store(false);
  transport_.Stop();
  busy_.Quiet();
  PostBrokenNotice();
}

void ClientCore::PostBrokenNotice() {
  HALVIC_WINDOW window;
  uint32_t message;
  {
    std::lock_guard guard(host_lock_);
    window = notify_window_;
    message = notify_message_;
  }
  platform::PostHostNotice(window, message, 1, 0);
}

void ClientCore::Release(Halvic_Stub& client) {
  ClientCore& core = *client.core_;
  if (core.dispatch_thread_.load() != std::this_thread::get_id()) {
    delete &client;
    return;
  }
  // Inside its own dispatch: stop now so nothing more arrives; OnReceive destroys on unwinding.
  core.destroy_requested_.store(true);
  core.connected_.store(false);
  core.transport_.Stop();
}

}  // namespace halvic
