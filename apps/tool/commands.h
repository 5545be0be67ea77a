// The `halvic` tool's subcommands. Each returns the process's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/server.h"

namespace halvic::tool {

// Exit statuses besides the library's result codes (1 to 8), which a failed query or open
// exits with.
inline constexpr int kExitBrokenConnection = 10;
inline constexpr int kExitOutput = 11;
inline constexpr int kExitMismatch = 12;
inline constexpr int kExitUsage = 13;

int RunInfo(const std::string& uri);
int RunFetch(const std::string& uri, const std::string& output, std::optional<std::uint32_t> seek,
             bool quiet);
int RunServe(server::ServerOptions options);
int RunDemo(std::uint64_t sample_bytes, bool keep);

}  // namespace halvic::tool
