/*
 * Gives the server tests their fixtures: scratch directories, repeatable file contents, a running
 * server and a client that reads the wire format itself. A test writes files beneath a TempDir,
 * passes its path through TestOptions to StartServer, and connects a RawClient to the port the
 * server reports. On that client ReadBatch calls ReadMessage, which calls ReadExactly, and an
 * empty optional from the lowest level travels up unchanged. Malformed messages also record a test
 * failure, so a caller can tell them from a plain time-out or close.
 */
#include "apps_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace halvic::apps_test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and path_
  // takes it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvic-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Bytes PatternBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  // One generator word fills four bytes, low byte first, so the result does not depend on the
  // host's byte order. The inner bound cuts the last word short: size 6 takes two words and uses
  // two bytes of the second.
  for (std::size_t i = 0; i < size; i += 4) {
    const auto word = static_cast<std::uint32_t>(random());
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) {
      bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  return bytes;
}

Bytes TsBytes(std::size_t packets, std::uint32_t seed) {
  Bytes bytes = PatternBytes(packets * 188, seed);
  for (std::size_t i = 0; i < bytes.size(); i += 188) bytes[i] = 0x47;
  return bytes;
}

void WriteFile(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

Bytes ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

server::ServerOptions TestOptions(const std::filesystem::path& root) {
  server::ServerOptions options;
  options.root = root;
  options.bind = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests can run side by side.
  options.port = 0;
  options.threads = 2;
  // Every test client comes from 127.0.0.1; the per-address limit has tests of its own.
  options.max_per_address = 100000;
  if (std::getenv("HALVIC_TEST_SERVER_LOG") != nullptr) options.log = &std::cerr;
  return options;
}

std::unique_ptr<server::Server> StartServer(server::ServerOptions options) {
  auto server = std::make_unique<server::Server>(std::move(options));
  server->Start();
  return server;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : socket_(port, timeout) {}

RawClient::RawClient(const std::string& address, std::uint16_t port,
                     std::chrono::milliseconds timeout)
    : socket_(address, port, timeout) {}

RawClient::~RawClient() = default;

void RawClient::Send(std::string_view bytes) {
  socket_.Send(bytes);
}

void RawClient::Send(const Bytes& bytes) {
  Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> RawClient::ReadExactly(std::size_t count) {
  Bytes bytes(count);
  if (!socket_.ReceiveExactly(bytes.data(), count)) return std::nullopt;
  return bytes;
}

std::optional<Message> RawClient::ReadMessage() {
  const auto header = ReadExactly(6);
  if (!header) return std::nullopt;
  if (std::memcmp(header->data(), "Phyde", 5) != 0) {
    ADD_FAILURE() << "a server message does not begin with the magic";
    return std::nullopt;
  }
  Message message;
  message.type = (*header)[5];
  // Only types 1, 4 and 5 carry count, index, length and data; any other message ends after its
  // six bytes, and reading on would swallow the next one.
  if (message.type != 1 && message.type != 4 && message.type != 5) return message;
  const auto rest = ReadExactly(4);
  if (!rest) return std::nullopt;
  message.count = (*rest)[0];
  message.index = (*rest)[1];
  // The length comes low byte first: 0xFF 0x7F is 255 + 127 * 256 = 32767, the largest accepted.
  const std::size_t length = static_cast<std::size_t>((*rest)[2] | ((*rest)[3] << 8));
  if (length > 32767) {
    ADD_FAILURE() << "fragment length " << length << " is over 32767";
    return std::nullopt;
  }
  auto data = ReadExactly(length);
  if (!data) return std::nullopt;
  message.data = std::move(*data);
  return message;
}

std::optional<std::vector<Bytes>> RawClient::ReadBatch() {
  std::vector<Bytes> frames;
  Bytes joining;
  int expected_index = 0;
  for (;;) {
    auto message = ReadMessage();
    if (!message) return std::nullopt;
    if (message->type == 6) {
      if (expected_index != 0) ADD_FAILURE() << "frame end inside a fragmented frame";
      return frames;
    }
    if (message->type != 4) {
      ADD_FAILURE() << "unexpected message type " << int{message->type} << " in a batch";
      return std::nullopt;
    }
    // A skipped, repeated or out-of-order fragment fails here. A count of 0 is refused as well,
    // since no index could ever complete such a frame.
    if (message->index != expected_index || message->count == 0) {
      ADD_FAILURE() << "fragment " << int{message->index} << " of " << int{message->count}
                    << " where " << expected_index << " was due";
      return std::nullopt;
    }
    joining.insert(joining.end(), message->data.begin(), message->data.end());
    if (message->index + 1 == message->count) {
      if (joining.size() > 262143) ADD_FAILURE() << "a frame of " << joining.size() << " bytes";
      frames.push_back(std::move(joining));
      // A moved-from vector has no guaranteed contents, so it is cleared before the next frame is
      // gathered.
      joining.clear();
      expected_index = 0;
    } else {
      ++expected_index;
    }
  }
}

bool RawClient::WaitForClose() {
  return socket_.WaitForClose();
}

}  // namespace halvic::apps_test
