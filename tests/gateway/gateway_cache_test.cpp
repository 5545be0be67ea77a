// Debian's nginx as a caching reverse proxy in front of the gateway, configured as
// docs/gateway.md says (proxy_cache with the slice module): a second download of a film comes
// from the cache without a request to the gateway, and ranges through the cache are byte-exact.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/gateway_harness.h"

namespace halvic::gateway_test {
namespace {

using apps_test::TempDir;

constexpr const char* kNginx = "/usr/sbin/nginx";
// Not a whole number of slices, so the last slice is a short one.
constexpr std::size_t kSize = 3 * (std::size_t{1} << 20) + 12345;

// Binding with port 0 makes the kernel choose an unused port, and getsockname reads back which one
// it chose. The socket is closed before the return because nginx must bind the same port itself.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// All paths lie under `work`, so nginx needs no system directories. The fastcgi, uwsgi and scgi
// paths are set although no such backend is used, because nginx creates those directories at start
// and its built-in defaults lie elsewhere. With `daemon off` and `master_process off` nginx stays
// the one process the test started, so signals and the Running() check reach the process that
// serves.
std::string NginxConfig(const fs::path& work, std::uint16_t port, std::uint16_t gateway_port) {
  const std::string dir = work.string();
  // `slice 1m` splits a download into upstream requests of 1 MiB each. $slice_range must be in the
  // cache key, or all slices of a film would share one entry, and it must be sent as Range, or
  // each request would fetch the whole film. 206 has to be listed as cacheable because slices are
  // answered with it. The empty Connection header and HTTP/1.1 let the upstream `keepalive` pool
  // reuse connections.
  return Join({"daemon off;\nmaster_process off;\nerror_log ", dir, "/error.log;\npid ", dir,
               "/nginx.pid;\nevents {}\nhttp {\n  access_log ", dir,
               "/access.log;\n  client_body_temp_path ", dir, "/body;\n  proxy_temp_path ", dir,
               "/proxy;\n  fastcgi_temp_path ", dir, "/fastcgi;\n  uwsgi_temp_path ", dir,
               "/uwsgi;\n  scgi_temp_path ", dir, "/scgi;\n",
               // What docs/gateway.md gives, with this test's paths and ports.
               "  proxy_cache_path ", dir,
               "/cache levels=1:2 keys_zone=halvic:10m max_size=1g inactive=7d "
               "use_temp_path=off;\n"
               "  upstream halvic_gateways {\n    server 127.0.0.1:",
               std::to_string(gateway_port),
               ";\n    keepalive 16;\n  }\n"
               "  server {\n    listen 127.0.0.1:",
               std::to_string(port),
               ";\n    location / {\n"
               "      slice 1m;\n"
               "      proxy_cache halvic;\n"
               "      proxy_cache_key $uri$is_args$args$slice_range;\n"
               "      proxy_set_header Range $slice_range;\n"
               "      proxy_cache_valid 200 206 1h;\n"
               "      proxy_cache_lock on;\n"
               "      proxy_http_version 1.1;\n"
               "      proxy_set_header Connection \"\";\n"
               "      proxy_pass http://halvic_gateways;\n"
               "      add_header X-Cache-Status $upstream_cache_status;\n"
               "    }\n  }\n}\n"});
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // The search resumes one character after the start of the last match, so overlapping matches
  // count too: "aa" is found twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(GatewayCacheTest, NginxServesTheSecondDownloadAndRangesFromItsCache) {
  if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  if (!Present(kNginx)) GTEST_SKIP() << "nginx is not installed (Debian's nginx-light)";
  TempDir root;
  const auto file = apps_test::PatternBytes(kSize, 17);
  apps_test::WriteFile(root.path() / "film.bin", file);
  GatewayRig rig(apps_test::TestOptions(root.path()), {"--max-age", "3600"});
  const fs::path nginx_dir = rig.work.path() / "nginx";
  fs::create_directories(nginx_dir);
  const std::uint16_t port = FreePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before nginx is started and reads it.
  std::ofstream(nginx_dir / "nginx.conf") << NginxConfig(nginx_dir, port, rig.gateway->port());
  Child nginx({kNginx, "-p", nginx_dir.string(), "-c", (nginx_dir / "nginx.conf").string(), "-e",
               (nginx_dir / "error.log").string()},
              nginx_dir / "nginx.out", nginx_dir / "nginx.err");
  const std::string url = Join({"http://127.0.0.1:", std::to_string(port), "/film.bin"});
  CurlResult first;
  // nginx needs a moment to open its port. Only curl's status 7 is retried, with up to 100 pauses
  // of 50 ms, about 5 s; any other result leaves the loop and is judged by the checks below.
  for (int tries = 0; tries < 100; ++tries) {
    first = Curl(rig.work.path(), url);
    if (first.finished.status != 7) break;  // 7: nothing listens yet
    std::this_thread::sleep_for(50ms);
  }
  // If nginx has exited, for example over a bad configuration, its error log explains more than a
  // failed download would.
  ASSERT_TRUE(nginx.Running()) << Slurp(nginx_dir / "error.log");
  ASSERT_EQ(StatusOf(first.headers), 200) << first.headers << Slurp(nginx_dir / "error.log");
  EXPECT_TRUE(first.body == file) << "the first download is not byte-exact";
  const std::string wanted = " GET /film.bin 206 ";
  const std::size_t upstream_requests = Count(rig.gateway->LogWith(wanted), wanted);
  // The size is 3 MiB + 12345 bytes, which makes three full slices and a short fourth. The gateway
  // logs 206 for each, although curl sees one 200.
  EXPECT_EQ(upstream_requests, 4U) << "one request per slice of 1 MiB: " << rig.gateway->Log();

  const CurlResult second = Curl(rig.work.path(), url);
  EXPECT_EQ(StatusOf(second.headers), 200) << second.headers;
  // The header goes out with the first slice, so HIT speaks for that slice alone. That the later
  // slices also came from the cache is shown by the request count at the end.
  EXPECT_EQ(HeaderOf(second.headers, "X-Cache-Status"), "HIT") << second.headers;
  EXPECT_TRUE(second.body == file) << "the second download is not byte-exact";

  // `first` and `last` are inclusive byte positions, as Content-Range writes them.
  struct Case {
    std::string range;
    std::size_t first;
    std::size_t last;
  };
  const std::size_t mib = std::size_t{1} << 20;
  // The second case takes 10 bytes from each side of the border between slices 0 and 1. The suffix
  // lies wholly in the short last slice, and the open range starts 5 bytes into slice 2 and runs
  // through slice 3.
  const Case cases[] = {
      {"100-199", 100, 199},
      {Join({std::to_string(mib - 10), "-", std::to_string(mib + 9)}), mib - 10, mib + 9},
      {"-1000", kSize - 1000, kSize - 1},
      {Join({std::to_string(2 * mib + 5), "-"}), 2 * mib + 5, kSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const CurlResult part = Curl(rig.work.path(), url, {"-r", c.range});
    EXPECT_EQ(StatusOf(part.headers), 206) << part.headers;
    EXPECT_EQ(HeaderOf(part.headers, "Content-Range"),
              Join({"bytes ", std::to_string(c.first), "-", std::to_string(c.last), "/",
                    std::to_string(kSize)}));
    EXPECT_TRUE(part.body == Slice(file, c.first, c.last - c.first + 1))
        << "a range of " << part.body.size() << " bytes differs";
  }
  // Time for a late request to reach the gateway's log.
  std::this_thread::sleep_for(500ms);
  // The text has no status here, so an extra request counts whatever its answer was.
  EXPECT_EQ(Count(rig.gateway->Log(), " GET /film.bin "), upstream_requests)
      << "the cache asked the gateway again:\n"
      << rig.gateway->Log();
  // SIGTERM is nginx's fast shutdown. Waiting for it here ends nginx before the rig and its work
  // directory go out of scope.
  nginx.Signal(SIGTERM);
  nginx.Wait(10s);
}

}  // namespace
}  // namespace halvic::gateway_test
