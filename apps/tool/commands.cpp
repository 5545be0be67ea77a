/*
 * Runs the info, fetch and serve subcommands and turns their outcomes into messages and exit
 * statuses. The two that take a URI parse it first, so a malformed one is reported before a
 * connection is tried, and the parsed address later lets an error name the piece that failed.
 * Fetching pushes bytes from Fetch into an OutputFile, which is committed only when the stream
 * ended without an error. Serving blocks until Server::Wait returns.
 */
#include <exception>
#include <iostream>

#include "halvic.h"
#include "halvic_results.h"
#include "halvic_stream.h"
#include "tool/commands.h"
#include "tool/fetcher.h"
#include "tool/messages.h"
#include "tool/output_file.h"
#include "tool/progress.h"
#include "tool/stream_address.h"

namespace halvic::tool {

namespace {

// Why a stream could not be had, named after what failed: the file, the server or the URI.
int OpenFailed(const std::string& uri, const StreamAddress& address, int code) {
  switch (ResultKind(code)) {
    case HALVIC_KIND_NOT_FOUND:
      Complain(address.path, ResultEnglish(code), code);
      break;
    case HALVIC_KIND_TIMEOUT:
    case HALVIC_KIND_CONNECT:
    case HALVIC_KIND_SERVER_FULL:
      Complain(address.server, ResultEnglish(code), code);
      break;
    default:
      Complain(uri, ResultEnglish(code), code);
      break;
  }
  // Codes 1 to 9 pass through as the exit status. Zero, negatives and anything from 10 up become
  // kExitBrokenConnection, so a library code cannot pass for kExitOutput, kExitMismatch or
  // kExitUsage.
  return code > 0 && code < kExitBrokenConnection ? code : kExitBrokenConnection;
}

// A URI the library would refuse or misread, told in words before anything is sent.
bool Readable(const std::string& uri, StreamAddress& address) {
  address = ReadStreamAddress(uri);
  if (address.problem.empty()) return true;
  Complain(uri, address.problem, ERR_INVALID_URI);
  return false;
}

}  // namespace

int RunInfo(const std::string& uri) {
  StreamAddress address;
  if (!Readable(uri, address)) return ERR_INVALID_URI;
  std::int32_t code = ERR_OK;
  Halvic_Stream* stream = Halvic_StreamOpen(uri.c_str(), 0, &code);
  // A null stream with the code still ERR_OK is reported as ERR_CONNECT, so the failure keeps a
  // real reason.
  if (stream == nullptr) return OpenFailed(uri, address, code != ERR_OK ? code : ERR_CONNECT);
  const char* detail = Halvic_StreamDetail(stream);
  std::cout << FromGbk(detail != nullptr ? detail : "") << "\n";
  Halvic_StreamClose(stream);
  return 0;
}

int RunFetch(const std::string& uri, const std::string& output, std::optional<std::uint32_t> seek,
             bool quiet) {
  StreamAddress address;
  if (!Readable(uri, address)) return ERR_INVALID_URI;
  OutputFile out;
  // Opening the output comes before Fetch, so a bad path fails without contacting the server.
  if (!out.Open(output)) {
    Complain(output, out.error());
    return kExitOutput;
  }
  ProgressBar bar(0);
  FetchOptions options;
  options.uri = uri;
  options.seek = seek;
  // A write that fails stops the fetch: the rest of the stream has nowhere to go.
  options.sink = [&out](const unsigned char* data, std::size_t length) {
    return out.Write(data, length);
  };
  if (!quiet)
    options.progress = [&](std::uint64_t bytes, std::uint64_t frames) {
      bar.Update(bytes, frames);
    };
  const FetchResult result = Fetch(options);
  bar.Finish();
  // This check has to precede ok(): a sink that returns false leaves the error text empty, so ok()
  // is true and the incomplete output would go on to Commit.
  if (result.stopped) {
    Complain(output, out.error());
    return kExitOutput;
  }
  if (!result.ok()) {
    out.Discard();
    // A failed read sets both broken and opened, so broken is tested first. Opened alone means the
    // seek was refused, and neither means the stream was never had.
    if (result.broken) {
      Complain(uri, result.error, result.code);
      return kExitBrokenConnection;
    }
    if (result.opened) {  // but --seek cannot be done on it
      Complain(uri, result.error, result.code);
      return kExitUsage;
    }
    return OpenFailed(uri, address, result.code);
  }
  if (!out.Commit()) {
    Complain(output, out.error());
    return kExitOutput;
  }
  if (!quiet) {
    std::cerr << "halvic fetch: " << result.bytes << " bytes ("
              << HumanBytes(static_cast<double>(result.bytes)) << ") in " << result.frames
              << " frames, " << std::chrono::duration<double>(result.elapsed).count() << " s, "
              << HumanRate(result.bytes, result.elapsed);
    if (seek) {
      std::cerr << ", from frame " << result.seek_reached << " (byte " << result.seek_offset << ")";
    }
    if (result.reconnects > 0) std::cerr << ", " << result.reconnects << " reconnections";
    std::cerr << " -> " << (out.to_stdout() ? "standard output" : output) << "\n";
  }
  return 0;
}

int RunServe(server::ServerOptions options) {
  try {
    server::Server server(std::move(options));
    server.Start();
    server.Wait();
  } catch (const std::exception& e) {
    // Options out of range, an address that cannot be bound and a root that is not a directory all
    // arrive here as exceptions and share one exit status.
    std::cerr << "halvic serve: " << e.what() << "\n";
    return kExitUsage;
  }
  return 0;
}

}  // namespace halvic::tool
