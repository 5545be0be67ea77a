#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "halvic.h"
#include "tool/commands.h"
#include "tool/fetcher.h"
#include "tool/progress.h"

namespace halvic::tool {

namespace {

// Where an info or fetch fails: the message, converted for the terminal, and the code's name.
void PrintFailure(const char* command, int code, const std::string& what) {
  std::cerr << "halvic " << command << ": " << what << ": " << ErrorText(code) << " ("
            << ErrorName(code) << ")\n";
}

int ExitFor(int code) {
  return code > 0 && code < 10 ? code : kExitBrokenConnection;
}

}  // namespace

int RunInfo(const std::string& uri) {
  Halvic_Stub* stub = Halvic_Create();
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::array<char, HALVIC_DETAIL_MAX> text{};
  const int code = Halvic_QueryStreamInfo(stub, uri.c_str(), &type, text.data());
  Halvic_Disconnect(stub);
  Halvic_Destroy(stub);
  if (code != ERR_OK) {
    PrintFailure("info", code, uri);
    return ExitFor(code);
  }
  std::cout << "type: " << static_cast<int>(type) << "\n" << text.data() << "\n";
  return 0;
}

int RunFetch(const std::string& uri, const std::string& output, std::optional<std::uint32_t> seek,
             bool quiet) {
  const bool to_stdout = output == "-";
  std::FILE* out = to_stdout ? stdout : std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    std::cerr << "halvic fetch: cannot write " << output << ": " << std::strerror(errno) << "\n";
    return kExitOutput;
  }
  bool write_failed = false;
  ProgressBar bar(0);
  FetchOptions options;
  options.uri = uri;
  options.seek = seek;
  options.sink = [&](const unsigned char* data, std::size_t length) {
    if (!write_failed && std::fwrite(data, 1, length, out) != length) write_failed = true;
  };
  if (!quiet)
    options.progress = [&](std::uint64_t bytes, std::uint64_t frames) {
      bar.Update(bytes, frames);
    };
  const FetchResult result = Fetch(options);
  bar.Finish();
  const bool closed = to_stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!result.ok()) {
    if (result.broken) {
      std::cerr << "halvic fetch: " << uri << ": " << result.error << "\n";
      return kExitBrokenConnection;
    }
    PrintFailure("fetch", result.code, uri);
    return ExitFor(result.code);
  }
  if (write_failed || !closed) {
    std::cerr << "halvic fetch: writing " << output << " failed\n";
    return kExitOutput;
  }
  if (!quiet) {
    std::cerr << "halvic fetch: " << result.bytes << " bytes ("
              << HumanBytes(static_cast<double>(result.bytes)) << ") in " << result.frames
              << " frames, " << std::chrono::duration<double>(result.elapsed).count() << " s, "
              << HumanRate(result.bytes, result.elapsed);
    if (seek) std::cerr << ", seek to frame " << *seek << " reached " << result.seek_reached;
    std::cerr << " -> " << (to_stdout ? "standard output" : output) << "\n";
  }
  return 0;
}

int RunServe(server::ServerOptions options) {
  try {
    server::Server server(std::move(options));
    server.Start();
    server.Wait();
  } catch (const std::exception& e) {
    std::cerr << "halvic serve: " << e.what() << "\n";
    return kExitUsage;
  }
  return 0;
}

}  // namespace halvic::tool
