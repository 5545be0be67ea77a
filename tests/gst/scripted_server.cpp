#include "scripted_server.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace halvic::gst_test {
namespace {

constexpr std::size_t kFramesPerBatch = 8;

std::string Header(char type) {
  return std::string("Phyde") + type;
}

void AppendLength(std::string& out, std::size_t length) {
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
}

}  // namespace

ScriptedServer::ScriptedServer(std::string detail, Bytes data, std::size_t frame_bytes)
    : detail_(std::move(detail)), data_(std::move(data)), frame_bytes_(frame_bytes) {
  server_.SetResponder([this](test::LoopbackServer::Connection& connection,
                              std::string_view arrived, std::string_view) {
    for (std::size_t at = arrived.find("Phyde"); at != std::string_view::npos;
         at = arrived.find("Phyde", at + 1)) {
      if (at + 5 < arrived.size()) Answer(connection, arrived[at + 5]);
    }
  });
}

void ScriptedServer::Answer(test::LoopbackServer::Connection& connection, char type) {
  std::string reply;
  if (type == 1) {
    reply = Header(1) + std::string(2, '\0');
    AppendLength(reply, detail_.size());
    reply += detail_;
  } else if (type == 2) {
    reply = Header(2);
  } else if (type == 4 && !data_.empty()) {
    std::lock_guard lock(lock_);
    std::size_t& sent = sent_[&connection];
    for (std::size_t frame = 0; frame < kFramesPerBatch && sent < data_.size(); ++frame) {
      const std::size_t length = std::min(frame_bytes_, data_.size() - sent);
      reply += Header(4);
      reply.push_back(1);  // one fragment
      reply.push_back(0);  // its index
      AppendLength(reply, length);
      reply.append(reinterpret_cast<const char*>(data_.data() + sent), length);
      sent += length;
    }
    reply += Header(6);
  } else {
    return;
  }
  connection.Send(reply);
}

}  // namespace halvic::gst_test
