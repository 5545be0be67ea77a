// halvic: query, fetch and serve streams of the VOD wire protocol, and a self-checking demo.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "halvic.h"
#include "halvic_results.h"
#include "tool/commands.h"
#include "tool/gateway/gateway.h"
#include "tool/messages.h"

namespace {

// The exit statuses, the library's from the table of result codes.
std::string ExitStatusHelp() {
  using namespace halvic;
  // Success is written by hand here because the macro below skips code 0.
  std::string help =
      "Exit status:\n"
      "   0  success\n";
  // Appends one aligned line to help, which it captures by reference. The buffer of 8 fits codes
  // of up to three characters: "  404  " is seven and the terminator makes eight; anything longer
  // would be cut by snprintf.
  auto row = [&help](int code, std::string_view what) {
    char number[8];
    std::snprintf(number, sizeof number, "  %2d  ", code);
    help += number;
    help += what;
    help += "\n";
    if (code == ERR_INVALID_URI) help += "      (also a port outside 1 to 65535)\n";
  };
// Expanded once for each entry of HALVIC_RESULT_CODES, so a code added to that table shows up in
// the help without a change here. The macro has to take all five columns even though it prints
// only the code, the name and the English text.
#define HALVIC_TOOL_EXIT_ROW(code, name, kind, http, english) \
  if ((code) != 0) row(code, std::string(#name ": ") + english);
  HALVIC_RESULT_CODES(HALVIC_TOOL_EXIT_ROW)
#undef HALVIC_TOOL_EXIT_ROW
  row(tool::kExitBrokenConnection, "the connection broke, or the server went silent, mid-stream");
  row(tool::kExitOutput, "the output could not be written (a failed fetch leaves no file behind)");
  row(tool::kExitMismatch, "the demo's check failed");
  row(tool::kExitUsage, "bad arguments, or an unknown subcommand");
  return help;
}

// CLI11 takes an unknown first word for a stray argument; say plainly which word it was.
bool UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
  // With no argument, or with an option first, there is no word to judge, and CLI11 handles the
  // line itself.
  if (argc < 2 || argv[1][0] == '-') return false;
  const std::string word = argv[1];
  // The empty filter makes CLI11 return all registered subcommands; calling it with no argument
  // would return only those already parsed, and nothing is parsed yet.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->check_name(word)) return false;
  }
  std::string names;
  for (const CLI::App* sub : app.get_subcommands({})) {
    // The separator goes before each name but the first, giving "info, fetch, serve" with no
    // trailing comma.
    names += names.empty() ? "" : ", ";
    names += sub->get_name();
  }
  halvic::tool::Complain(word, "unknown subcommand (one of " + names + "; see halvic --help)");
  return true;
}

}  // namespace

// Declares the subcommands with their options bound to local variables, parses once, then runs the
// chosen one with those variables. The options hold references to the locals, so these must stay
// alive and in scope until parsing is done. The return value is the process's exit status, as
// listed by ExitStatusHelp.
int main(int argc, char** argv) {
  using namespace halvic;
  CLI::App app{"halvic: a client and reference server for the Halvic VOD wire protocol"};
  app.require_subcommand(1);
  app.footer(ExitStatusHelp());

  // Shared by info and fetch, which works because only one subcommand is accepted per run.
  std::string uri;
  auto* info = app.add_subcommand("info", "Print a stream's information text");
  info->add_option("URI", uri, "vodu://host[:port]/path")->required();

  std::string output = "-";
  // Optional, so that leaving --seek out stays distinct from asking for frame 0.
  std::optional<std::uint32_t> seek;
  bool fetch_quiet = false;
  auto* fetch =
      app.add_subcommand("fetch", "Fetch a stream into a file (written whole or not at all)");
  fetch->add_option("URI", uri, "vodu://host[:port]/path")->required();
  // capture_default_str copies the variable's present value into the help text, here and for the
  // options below, so a default has to be set before this call to be shown.
  fetch->add_option("-o,--output", output, "Output file, or - for standard output")
      ->capture_default_str();
  fetch->add_option("--seek", seek, "Start at this frame index (past the last: the end)");
  fetch->add_flag("-q,--quiet", fetch_quiet, "No progress bar and no summary");

  server::ServerOptions serve_options;
  std::string root;
  bool serve_quiet = false;
  // Parsed as a plain number and turned into a duration only after parsing; the same goes for
  // gateway_write_seconds.
  unsigned idle_seconds = 60;
  auto* serve = app.add_subcommand("serve", "Serve the regular files under DIR");
  serve->add_option("DIR", root, "Directory to serve")->required()->check(CLI::ExistingDirectory);
  serve
      ->add_option("--bind", serve_options.bind,
                   "Address to listen on: dotted IPv4, IPv6 (::1), or a name (all its addresses)")
      ->capture_default_str();
  serve->add_option("--port", serve_options.port, "Port to listen on (0: any free one)")
      ->capture_default_str();
  // Range is checked during parsing, so a value such as 0 ends as a usage error and never reaches
  // the server.
  serve
      ->add_option("--max-clients", serve_options.max_clients,
                   "Clients served at once; more are told the server is full")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  serve
      ->add_option("--max-per-address", serve_options.max_per_address,
                   "Clients served at once from one address; more are told the server is full")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  serve
      ->add_option("--frame-size", serve_options.frame_size,
                   "Bytes per frame (MPEG-TS files: whole 188-byte packets)")
      ->capture_default_str()
      ->check(CLI::Range(16U, 262143U));
  serve->add_option("--batch", serve_options.frames_per_batch, "Frames per next-frames request")
      ->capture_default_str()
      ->check(CLI::Range(1U, 1000000U));
  serve->add_option("--idle-timeout", idle_seconds, "Seconds before an idle connection is closed")
      ->capture_default_str()
      ->check(CLI::Range(1U, 86400U));
  serve->add_option("--threads", serve_options.threads, "Worker threads (0: up to 4)")
      ->capture_default_str();
  serve->add_flag("-q,--quiet", serve_quiet, "No line per connection event");

  gateway::GatewayOptions gateway_options;
  bool gateway_quiet = false;
  auto* gateway = app.add_subcommand(
      "gateway", "Serve UPSTREAM's streams over HTTP with byte ranges, for browsers and players");
  gateway->add_option("UPSTREAM", gateway_options.upstream, "vodu://host[:port]")->required();
  gateway
      ->add_option("--listen", gateway_options.listen,
                   "ADDR:PORT to listen on ([ADDR]:PORT for IPv6; port 0: any free one)")
      ->capture_default_str();
  gateway
      ->add_option("--max-clients", gateway_options.max_clients,
                   "HTTP requests served at once; more are answered 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
  gateway
      ->add_option("--max-connections", gateway_options.max_connections,
                   "Connections open at once; more are closed at once (0: as many as the "
                   "descriptor limit leaves room for)")
      ->capture_default_str();
  gateway
      ->add_option("--max-age", gateway_options.max_age,
                   "Seconds a cache in front may keep a stream's answers (Cache-Control)")
      ->capture_default_str();
  gateway
      ->add_option(
          "--index", gateway_options.index_file,
          "A list of films for GET /: one stream path a line, optionally a tab and a title")
      ->check(CLI::ExistingFile);
  unsigned gateway_write_seconds = 30;
  gateway
      ->add_option("--write-timeout", gateway_write_seconds,
                   "Seconds a client may take nothing of an answer before it is dropped")
      ->capture_default_str()
      ->check(CLI::Range(1U, 86400U));
  gateway->add_flag("-q,--quiet", gateway_quiet, "No line per request");

  std::uint64_t demo_mib = 40;
  bool keep = false;
  auto* demo = app.add_subcommand(
      "demo", "Serve a generated sample in-process, fetch it through the library and check it");
  demo->add_option("--size-mib", demo_mib, "Size of the sample file in MiB")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{4096}));
  demo->add_flag("--keep", keep, "Keep the temporary directory");

  // Must run after all subcommands are added, since it searches them, and before the parse, whose
  // own message would be less clear.
  if (UnknownSubcommand(app, argc, argv)) return tool::kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error. Help arrives as a ParseError too, but with status 0,
    // which is kept; CLI11's other codes are folded into kExitUsage so that they cannot be
    // mistaken for the library's result codes.
    const int status = app.exit(e);
    return status == 0 ? 0 : tool::kExitUsage;
  }

  // A subcommand converts to true when it was given on the command line.
  if (*info) return tool::RunInfo(uri);
  if (*fetch) return tool::RunFetch(uri, output, seek, fetch_quiet);
  if (*serve) {
    serve_options.root = root;
    serve_options.idle_timeout = std::chrono::seconds(idle_seconds);
    // A null log means no lines at all; otherwise they go to standard error.
    serve_options.log = serve_quiet ? nullptr : &std::cerr;
    serve_options.stop_on_signals = true;
    return tool::RunServe(std::move(serve_options));
  }
  if (*gateway) {
    gateway_options.write_timeout = std::chrono::seconds(gateway_write_seconds);
    gateway_options.log = gateway_quiet ? nullptr : &std::cerr;
    gateway_options.stop_on_signals = true;
    return gateway::RunGateway(gateway_options);
  }
  // The shift turns MiB into bytes: 40 becomes 41943040. The largest accepted value, 4096, becomes
  // 4294967296, one more than 32 bits can hold, so demo_mib has to be a 64-bit number.
  if (*demo) return tool::RunDemo(demo_mib << 20, keep);
  // The parse insists on one subcommand and each has its branch above, so this is only a fallback,
  // for instance for a new subcommand added without a branch.
  return tool::kExitUsage;
}
