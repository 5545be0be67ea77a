#include "apps_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace halvic::apps_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvic-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Bytes PatternBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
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

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  ::close(fd_);
}

void RawClient::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

void RawClient::Send(const Bytes& bytes) {
  Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> RawClient::ReadExactly(std::size_t count) {
  Bytes bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::recv(fd_, bytes.data() + done, count - done, 0);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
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
  if (message.type != 1 && message.type != 4 && message.type != 5) return message;
  const auto rest = ReadExactly(4);
  if (!rest) return std::nullopt;
  message.count = (*rest)[0];
  message.index = (*rest)[1];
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
    if (message->index != expected_index || message->count == 0) {
      ADD_FAILURE() << "fragment " << int{message->index} << " of " << int{message->count}
                    << " where " << expected_index << " was due";
      return std::nullopt;
    }
    joining.insert(joining.end(), message->data.begin(), message->data.end());
    if (message->index + 1 == message->count) {
      if (joining.size() > 262143) ADD_FAILURE() << "a frame of " << joining.size() << " bytes";
      frames.push_back(std::move(joining));
      joining.clear();
      expected_index = 0;
    } else {
      ++expected_index;
    }
  }
}

bool RawClient::WaitForClose() {
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string Request(std::uint8_t type, std::string_view text) {
  std::string request = "Phyde";
  request.push_back(static_cast<char>(type));
  request.append(text);
  return request;
}

std::string SeekRequest(std::uint32_t position) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", position);
  return Request(5, digits);
}

}  // namespace halvic::apps_test
