// Debian's curl against `halvic gateway` over the reference server: bodies, heads, ranges,
// errors, many downloads at once, and a connection that breaks or goes away mid-body.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/gateway_harness.h"

namespace halvic::gateway_test {
namespace {

using apps_test::Bytes;
using apps_test::TempDir;

// Small frames give the file many borders to test: 1,000,003 bytes are 244 full frames and a last
// one of 579 bytes.
constexpr std::uint32_t kFrame = 4096;
// Not a whole number of frames, so the last frame is a short one.
constexpr std::size_t kSize = 1'000'003;

// Each test writes its extra files under root_, calls Start() with the limits it wants, and then
// fetches through Get(). Start() is not part of SetUp() because the arguments differ between
// tests.
class GatewayCurlTest : public ::testing::Test {
 protected:
  // A skip in SetUp() also keeps the test body from running, so no test here has to look for curl
  // itself.
  void SetUp() override {
    if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    file_ = apps_test::PatternBytes(kSize, 7);
    apps_test::WriteFile(root_.path() / "blob.bin", file_);
  }
  // `server_clients` limits the reference server, while a limit on the gateway goes through
  // `gateway_args` as --max-clients. The two are tested apart, so they must not be confused.
  void Start(std::vector<std::string> gateway_args = {}, std::size_t server_clients = 256) {
    auto options = apps_test::TestOptions(root_.path());
    options.frame_size = kFrame;
    options.max_clients = server_clients;
    rig_ = std::make_unique<GatewayRig>(std::move(options), std::move(gateway_args));
  }
  // Needs Start() first, as rig_ is null until then. `args` are extra curl options, such as {"-r",
  // "0-99"}.
  CurlResult Get(const std::string& path, const std::vector<std::string>& args = {}) {
    return Curl(work_.path(), rig_->gateway->Url(path), args);
  }

  // root_ is the tree the server offers, and work_ takes the files of the curl runs. file_ is the
  // expected content of blob.bin.
  TempDir root_;
  TempDir work_;
  Bytes file_;
  // Declared last so that it is destroyed first: the gateway and server are gone before the
  // directories above are removed.
  std::unique_ptr<GatewayRig> rig_;
};

TEST_F(GatewayCurlTest, WholeBodyAndHeadTellTheSizeTypeAndRanges) {
  Start();
  const CurlResult get = Get("blob.bin");
  EXPECT_EQ(get.finished.status, 0);
  EXPECT_EQ(StatusOf(get.headers), 200) << get.headers;
  EXPECT_EQ(get.body, file_);
  EXPECT_EQ(HeaderOf(get.headers, "Content-Length"), std::to_string(kSize));
  EXPECT_EQ(HeaderOf(get.headers, "Accept-Ranges"), "bytes");
  EXPECT_EQ(HeaderOf(get.headers, "Content-Type"), "application/octet-stream");

  // -I makes curl send a HEAD request, whose size and range headers must agree with those of the
  // GET.
  const CurlResult head = Get("blob.bin", {"-I"});
  EXPECT_EQ(head.finished.status, 0);
  EXPECT_EQ(StatusOf(head.headers), 200) << head.headers;
  EXPECT_EQ(HeaderOf(head.headers, "Content-Length"), std::to_string(kSize));
  EXPECT_EQ(HeaderOf(head.headers, "Accept-Ranges"), "bytes");

  // On the wire: a head and nothing after it.
  apps_test::RawClient raw(rig_->gateway->port());
  // curl does not take a body after a HEAD answer, so stray bytes could go unseen there; a raw
  // socket shows them. `Connection: close` makes the gateway end the connection, which is what
  // ends the read loop below.
  raw.Send(std::string_view("HEAD /blob.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(raw.fd(), buffer, sizeof buffer, 0);
    // 0 means the peer has closed and a negative value is an error; either way the answer is
    // judged as it stands.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << answer;
  // The 4 is the length of the blank line's "\r\n\r\n", so the answer must stop exactly where its
  // head does.
  EXPECT_EQ(answer.size(), end + 4) << "bytes after the head of a HEAD answer";
  EXPECT_EQ(StatusOf(answer), 200) << answer;
}

TEST_F(GatewayCurlTest, EachRequestIsLoggedUnlessQuiet) {
  Start();
  Get("blob.bin");
  Get("blob.bin", {"-r", "10-19"});
  Get("missing.bin");
  // The range request is checked in two pieces, its status and size and then its range, so
  // whatever stands between them in the line is left open. Bytes 10-19 are inclusive, hence 10
  // bytes.
  for (const std::string& line :
       {Join({" GET /blob.bin 200 ", std::to_string(kSize), " bytes "}),
        std::string(" GET /blob.bin 206 10 bytes "), std::string("(range 10-19)"),
        std::string(" GET /missing.bin 404 0 bytes ")}) {
    const std::string log = rig_->gateway->LogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  }

  fs::create_directories(work_.path() / "quiet");
  // A second gateway over the same server, with a directory of its own so that its output does not
  // mix with that of the first.
  GatewayProcess quiet(work_.path() / "quiet",
                       Join({"vodu://127.0.0.1:", std::to_string(rig_->server->Port())}), {"-q"});
  const CurlResult result = Curl(work_.path(), quiet.Url("blob.bin"));
  // The body is checked as well, since an empty log would prove nothing if the request had failed.
  EXPECT_EQ(result.body, file_);
  EXPECT_EQ(quiet.Log().find("GET"), std::string::npos) << quiet.Log();
}

TEST_F(GatewayCurlTest, ContentTypeFollowsTheFormatThenTheExtension) {
  // The extension .bin says nothing about the type, so video/mp2t can only come from the content.
  // The two files below are the reverse: pattern bytes under a telling extension, one of them in
  // capitals to show that case does not matter.
  apps_test::WriteFile(root_.path() / "clip.bin", apps_test::TsBytes(50, 8));  // MPEG-TS bytes
  apps_test::WriteFile(root_.path() / "clip.webm", apps_test::PatternBytes(5000, 9));
  apps_test::WriteFile(root_.path() / "CLIP.MP4", apps_test::PatternBytes(5000, 10));
  Start();
  const std::pair<const char*, const char*> cases[] = {
      {"clip.bin", "video/mp2t"},
      {"clip.webm", "video/webm"},
      {"CLIP.MP4", "video/mp4"},  // not an MP4 inside: the extension decides
      {"blob.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    const CurlResult head = Get(path, {"-I"});
    EXPECT_EQ(StatusOf(head.headers), 200) << head.headers;
    EXPECT_EQ(HeaderOf(head.headers, "Content-Type"), type);
  }
}

TEST_F(GatewayCurlTest, SingleRangesAreByteExactWithTheirContentRange) {
  Start();
  // Integer division rounds down to a frame border: 1,000,002 / 4096 is 244, and 244 * 4096 is
  // 999,424, the first byte of the short last frame.
  const std::size_t last_frame = (kSize - 1) / kFrame * kFrame;
  struct Case {
    std::string range;
    std::size_t first;
    std::size_t last;
  };
  // `first` and `last` are the inclusive positions expected after the gateway has resolved the
  // range. For example, 4096-8191 is exactly frame 1, while 32768-36864 is frame 8 and a single
  // byte of frame 9, 4097 bytes in all. The last case is the file's final byte.
  const Case cases[] = {
      {"0-99", 0, 99},
      {"1000-", 1000, kSize - 1},
      {"-500", kSize - 500, kSize - 1},
      {Join({std::to_string(last_frame + 10), "-", std::to_string(last_frame + 20)}),
       last_frame + 10, last_frame + 20},
      // On frame borders, frame 1 (whose seek reply reads like a time-out) among them.
      {Join({std::to_string(kFrame), "-", std::to_string(2 * kFrame - 1)}), kFrame, 2 * kFrame - 1},
      {Join({std::to_string(8 * kFrame), "-", std::to_string(9 * kFrame)}), 8 * kFrame, 9 * kFrame},
      {Join({std::to_string(kFrame + 1), "-", std::to_string(kFrame + 1)}), kFrame + 1, kFrame + 1},
      {"5000-99999999", 5000, kSize - 1},  // the end is cut to the body
      {"-99999999", 0, kSize - 1},         // a suffix longer than the body is all of it
      {Join({std::to_string(kSize - 1), "-"}), kSize - 1, kSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const CurlResult result = Get("blob.bin", {"-r", c.range});
    EXPECT_EQ(result.finished.status, 0);
    EXPECT_EQ(StatusOf(result.headers), 206) << result.headers;
    EXPECT_EQ(HeaderOf(result.headers, "Content-Range"),
              Join({"bytes ", std::to_string(c.first), "-", std::to_string(c.last), "/",
                    std::to_string(kSize)}));
    // Both ends count, so 0-99 has a length of 100.
    EXPECT_EQ(HeaderOf(result.headers, "Content-Length"), std::to_string(c.last - c.first + 1));
    // A plain comparison instead of EXPECT_EQ keeps a failure from printing up to a megabyte of
    // bytes.
    EXPECT_TRUE(result.body == Slice(file_, c.first, c.last - c.first + 1))
        << "body of " << result.body.size() << " bytes differs";
  }
  EXPECT_NE(rig_->gateway->LogWith(" 206 ").find(" 206 "), std::string::npos)
      << "no range request logged";
}

TEST_F(GatewayCurlTest, RangesPastTheEndAreUnsatisfiableAndSeveralGetTheWholeBody) {
  Start();
  // The last byte is at kSize - 1, so a range starting at kSize has nothing to give, and "-0" asks
  // for the last zero bytes. What counts is the start: 5000-99999999 begins inside the file and is
  // cut to fit instead.
  for (const std::string& range :
       {Join({std::to_string(kSize), "-"}), std::string("-0"),
        Join({std::to_string(kSize + 5), "-", std::to_string(kSize + 9)})}) {
    SCOPED_TRACE(range);
    const CurlResult result = Get("blob.bin", {"-r", range});
    EXPECT_EQ(StatusOf(result.headers), 416) << result.headers;
    EXPECT_EQ(HeaderOf(result.headers, "Content-Range"), Join({"bytes */", std::to_string(kSize)}));
    EXPECT_TRUE(result.body.empty());
  }
  // Two ranges are answered with a plain 200 and the whole file, not with a multipart body.
  const CurlResult several = Get("blob.bin", {"-r", "0-9,100-109"});
  EXPECT_EQ(StatusOf(several.headers), 200) << several.headers;
  EXPECT_EQ(several.body, file_);
  // An If-Range that names another version of the file: the whole body.
  const CurlResult conditional = Get("blob.bin", {"-r", "0-9", "-H", "If-Range: \"abc\""});
  EXPECT_EQ(StatusOf(conditional.headers), 200) << conditional.headers;
  EXPECT_EQ(conditional.body, file_);
}

TEST_F(GatewayCurlTest, ValidatorsLetACacheKeepResumeAndRevalidateTheStream) {
  // The same size as blob.bin but different bytes, so a tag built from the size alone would fail
  // the comparison further down.
  apps_test::WriteFile(root_.path() / "other.bin", apps_test::PatternBytes(kSize, 8));
  Start({"--max-age", "1234"});
  const CurlResult head = Get("blob.bin", {"-I"});
  const auto etag = HeaderOf(head.headers, "ETag");
  ASSERT_TRUE(etag.has_value()) << head.headers;
  // More than two characters rules out the empty tag "", and a leading quote rules out a weak tag,
  // which would start with W/.
  EXPECT_TRUE(etag->size() > 2 && etag->front() == '"' && etag->back() == '"') << *etag;
  EXPECT_EQ(HeaderOf(head.headers, "Cache-Control"), "public, max-age=1234");
  EXPECT_FALSE(HeaderOf(head.headers, "Last-Modified").has_value())
      << "the server says nothing of when the file changed";
  // The same bytes have the same tag, from any gateway over the server; other bytes another.
  EXPECT_EQ(HeaderOf(Get("blob.bin").headers, "ETag"), etag);
  fs::create_directories(work_.path() / "second");
  // The tag must not depend on the gateway process, or caches in front of several gateways would
  // see the same film change from one to the next.
  GatewayProcess second(work_.path() / "second",
                        Join({"vodu://127.0.0.1:", std::to_string(rig_->server->Port())}));
  EXPECT_EQ(HeaderOf(Curl(work_.path(), second.Url("blob.bin"), {"-I"}).headers, "ETag"), etag);
  EXPECT_NE(HeaderOf(Get("other.bin", {"-I"}).headers, "ETag"), etag);

  struct Case {
    std::string if_range;
    int status;
  };
  // If-Range honours the range only when its validator matches; otherwise the client may hold part
  // of another version and must get the whole file with a 200.
  const Case cases[] = {
      {*etag, 206},
      {"\"another\"", 200},
      {Join({"W/", *etag}), 200},              // a weak tag never matches an If-Range
      {"Sat, 19 Dec 2026 10:00:00 GMT", 200},  // no Last-Modified to match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    const CurlResult result =
        Get("blob.bin", {"-r", "100-199", "-H", Join({"If-Range: ", c.if_range})});
    EXPECT_EQ(StatusOf(result.headers), c.status) << result.headers;
    // The range 100-199 is 100 bytes from offset 100.
    EXPECT_TRUE(result.body == (c.status == 206 ? Slice(file_, 100, 100) : file_));
  }
  // The tag the client already holds still matches, so the 304 repeats it and sends no body.
  const CurlResult same = Get("blob.bin", {"-H", Join({"If-None-Match: ", *etag})});
  EXPECT_EQ(StatusOf(same.headers), 304) << same.headers;
  EXPECT_EQ(HeaderOf(same.headers, "ETag"), etag);
  EXPECT_TRUE(same.body.empty());
  const CurlResult changed = Get("blob.bin", {"-H", "If-None-Match: \"another\""});
  EXPECT_EQ(StatusOf(changed.headers), 200) << changed.headers;
  EXPECT_EQ(changed.body, file_);
  // Errors are never kept.
  const CurlResult missing = Get("missing.bin");
  // The gateway runs with --max-age 1234, yet that applies to streams and not to a 404, which may
  // soon stop being true.
  EXPECT_EQ(HeaderOf(missing.headers, "Cache-Control"), "no-store") << missing.headers;
}

TEST_F(GatewayCurlTest, ErrorsMapToHttpStatuses) {
  Start();
  struct Case {
    const char* path;
    int status;
  };
  // The bad characters and dots are percent-encoded, so the gateway has to judge the path after
  // decoding it: %00, %0A, %7F and %01 are control characters, %2E%2E is `..`, and %2F is a slash.
  // These get 400 even where no such file exists; a well-formed name that is missing gets 404.
  const Case cases[] = {
      {"missing.bin", 404}, {"a%00b.bin", 400},           {"a%0Ab.bin", 400},
      {"a%7Fb.bin", 400},   {"sub/%2E%2E/blob.bin", 400}, {"..%2Fblob.bin", 400},
      {"watch/a%01b", 400},
  };
  const std::string too_long(300, 'a');  // past what the library sends upstream
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CurlResult result = Get(c.path, {"--path-as-is"});
    EXPECT_EQ(StatusOf(result.headers), c.status) << result.headers;
    // A range applies to a stream, never to the error's text.
    const CurlResult ranged = Get(c.path, {"--path-as-is", "-r", "0-3"});
    EXPECT_EQ(StatusOf(ranged.headers), c.status) << ranged.headers;
    EXPECT_FALSE(HeaderOf(ranged.headers, "Content-Range").has_value()) << ranged.headers;
    EXPECT_EQ(ranged.body, result.body);
  }
  // curl would fold the `..` away itself without --path-as-is.
  const CurlResult dots = Get("sub/../blob.bin", {"--path-as-is"});
  EXPECT_EQ(StatusOf(dots.headers), 400) << dots.headers;
  const CurlResult long_path = Get(too_long);
  EXPECT_EQ(StatusOf(long_path.headers), 414) << long_path.headers;
  // The whole head may take 16 KiB, one field as much of it as it likes.
  const CurlResult fits = Get("blob.bin", {"-H", Join({"X-Big: ", std::string(9000, 'a')})});
  EXPECT_EQ(StatusOf(fits.headers), 200) << fits.headers;
  const CurlResult big_header = Get("blob.bin", {"-H", Join({"X-Big: ", std::string(17000, 'a')})});
  EXPECT_EQ(StatusOf(big_header.headers), 431) << big_header.headers;
  // No field here is large, but 100 of about 1000 bytes make a head of over 100,000, which shows
  // that the limit is on the sum.
  std::vector<std::string> many_headers;
  for (int i = 0; i < 100; ++i) {
    many_headers.insert(many_headers.end(),
                        {"-H", Join({"X-", std::to_string(i), ": ", std::string(1000, 'a')})});
  }
  const CurlResult big_head = Get("blob.bin", many_headers);
  EXPECT_EQ(StatusOf(big_head.headers), 431) << big_head.headers;
  const CurlResult post = Get("blob.bin", {"-X", "POST", "--data", "x"});
  EXPECT_EQ(StatusOf(post.headers), 405) << post.headers;
  const std::string log = rig_->gateway->Log();
  // "a%0Ab.bin" decodes to a name with a line break. Written raw, it would split one request's log
  // entry into two lines.
  EXPECT_EQ(log.find("a\nb"), std::string::npos) << "a control character reached the log";
}

TEST_F(GatewayCurlTest, AFullServerIs503WithRetryAfter) {
  // The gateway keeps its default limit, so the 503 has to stem from the server's refusal and not
  // from the gateway's own count.
  Start({}, 1);
  // The one place the server has is taken by a client that stays connected.
  apps_test::RawClient holder(rig_->server->Port());
  // A connect can succeed before the server has counted the client. Without this wait the gateway
  // might get the single place and answer 200.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rig_->server->ClientCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const CurlResult result = Get("blob.bin");
  EXPECT_EQ(StatusOf(result.headers), 503) << result.headers;
  EXPECT_TRUE(HeaderOf(result.headers, "Retry-After").has_value()) << result.headers;
}

TEST_F(GatewayCurlTest, RequestsOverMaxClientsAre503) {
  // At 100k a second, 16 MiB last over two and a half minutes, so the download is still running
  // when the second request comes.
  apps_test::WriteFile(root_.path() / "big.bin", apps_test::PatternBytes(16 << 20, 11));
  Start({"--max-clients", "1"});
  // One slow download holds the only place.
  const fs::path body = work_.path() / "slow.body";
  Child slow({"/usr/bin/curl", "-sS", "--limit-rate", "100k", "-o", body.string(),
              rig_->gateway->Url("big.bin")},
             work_.path() / "slow.out", work_.path() / "slow.err");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A client on the server shows that the gateway has taken up the slow request, so its one place
  // is in use.
  while (rig_->server->ClientCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const CurlResult over = Get("blob.bin");
  // The server still has room for 256 clients, so this refusal is the gateway's own.
  EXPECT_EQ(StatusOf(over.headers), 503) << over.headers;
  EXPECT_TRUE(HeaderOf(over.headers, "Retry-After").has_value()) << over.headers;
  slow.Signal(SIGKILL);
  slow.Wait(10s);
  // The place is given back once the download is gone.
  CurlResult after;
  // The gateway may notice the dead connection only some time after curl is killed, so 503 is
  // accepted for up to 100 tries with pauses of 100 ms, about 10 s.
  for (int tries = 0; tries < 100; ++tries) {
    after = Get("blob.bin");
    if (StatusOf(after.headers) != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusOf(after.headers), 200) << after.headers;
  EXPECT_EQ(after.body, file_);
}

// A port on which nothing listens, and one that accepts but never answers.
std::uint16_t BoundPort(int fd) {
  // The port is left at 0 for the kernel to choose. The socket stays open and does not listen: the
  // caller either closes it, to get a port that refuses, or calls listen() on it, to get one that
  // stays silent.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(GatewayUpstreamTest, RefusedAndSilentUpstreamsAre502And504) {
  if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  TempDir work;
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::uint16_t refused_port = BoundPort(closed);
  ::close(closed);
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::uint16_t silent_port = BoundPort(silent);
  // The kernel completes connections to a listening socket by itself. As accept() is not called,
  // the gateway connects and then waits for a reply that does not come, which is a time-out (504)
  // and not a failed connect (502).
  ASSERT_EQ(::listen(silent, 16), 0);
  const std::pair<std::uint16_t, int> cases[] = {{refused_port, 502}, {silent_port, 504}};
  for (const auto& [port, status] : cases) {
    SCOPED_TRACE(port);
    // Each pass starts its own gateway and ends it at the close of the loop body, so the two may
    // share the work directory.
    GatewayProcess gateway(work.path(), Join({"vodu://127.0.0.1:", std::to_string(port)}));
    const CurlResult result = Curl(work.path(), gateway.Url("film.ts"));
    EXPECT_EQ(StatusOf(result.headers), status) << result.headers;
  }
  ::close(silent);
}

TEST(GatewayUpstreamTest, TheUpstreamMayBeNamedOrAnIPv6Literal) {
  if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  TempDir root;
  TempDir work;
  const auto file = apps_test::PatternBytes(300'000, 3);
  apps_test::WriteFile(root.path() / "blob.bin", file);
  auto v4 = apps_test::StartServer(apps_test::TestOptions(root.path()));
  auto options = apps_test::TestOptions(root.path());
  options.bind = "::1";
  std::unique_ptr<server::Server> v6;
  // Some machines and containers have no ::1. StartServer() then throws, v6 stays null, and the
  // test goes on with the name alone instead of failing.
  try {
    v6 = apps_test::StartServer(std::move(options));
  } catch (const std::exception& error) {
    std::cout << "no IPv6 loopback here (" << error.what() << "): only the name is tried\n";
  }
  std::vector<std::string> upstreams = {Join({"vodu://localhost:", std::to_string(v4->Port())})};
  // An IPv6 literal needs brackets in a URL, as its colons could not be told from the one before
  // the port.
  if (v6) upstreams.push_back(Join({"vodu://[::1]:", std::to_string(v6->Port())}));
  for (const auto& upstream : upstreams) {
    SCOPED_TRACE(upstream);
    GatewayProcess gateway(work.path(), upstream);
    const CurlResult whole = Curl(work.path(), gateway.Url("blob.bin"));
    EXPECT_EQ(StatusOf(whole.headers), 200) << whole.headers << gateway.Log();
    EXPECT_TRUE(whole.body == file);
    const CurlResult part = Curl(work.path(), gateway.Url("blob.bin"), {"-r", "70000-70099"});
    EXPECT_EQ(StatusOf(part.headers), 206) << part.headers;
    EXPECT_TRUE(part.body == Slice(file, 70000, 100));
  }
}

TEST_F(GatewayCurlTest, FiftyDownloadsAtOnceAreAllByteExact) {
  Start();
  constexpr int kDownloads = 50;
  std::vector<std::unique_ptr<Child>> children;
  // All the children are started before the first is waited for, so the downloads overlap. Each
  // has its own output files, and 50 clients stay well below the server's limit of 256.
  for (int i = 0; i < kDownloads; ++i) {
    const std::string id = std::to_string(i);
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/curl", "-sS", "--retry", "0", "-o",
                                 (work_.path() / Join({"many-", id})).string(),
                                 rig_->gateway->Url("blob.bin")},
        work_.path() / Join({"many-", id, ".out"}), work_.path() / Join({"many-", id, ".err"})));
  }
  for (int i = 0; i < kDownloads; ++i) {
    const std::string id = std::to_string(i);
    SCOPED_TRACE(id);
    // The output file is read only after its curl has exited, so a file still being written is not
    // taken for a short one.
    EXPECT_EQ(children[static_cast<std::size_t>(i)]->Wait(120s).status, 0)
        << Slurp(work_.path() / Join({"many-", id, ".err"}));
    const Bytes got = apps_test::ReadFile(work_.path() / Join({"many-", id}));
    // An answer other than the file is short: show it.
    EXPECT_TRUE(got == file_) << got.size() << " bytes"
                              << (got.size() < 512 ? ": " + std::string(got.begin(), got.end())
                                                   : std::string());
  }
}

TEST_F(GatewayCurlTest, AServerThatStopsMidBodyLeavesAShortBodyNotAHang) {
  // 32 MiB at 2M a second take about 16 s, which leaves time to stop the server while the body is
  // under way.
  apps_test::WriteFile(root_.path() / "big.bin", apps_test::PatternBytes(32 << 20, 12));
  Start();
  const fs::path body = work_.path() / "cut.body";
  Child download({"/usr/bin/curl", "-sS", "--limit-rate", "2M", "-o", body.string(),
                  rig_->gateway->Url("big.bin")},
                 work_.path() / "cut.out", work_.path() / "cut.err");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waiting for the first MiB makes sure the 200 and its Content-Length have already gone out, so
  // the gateway can no longer report the failure as a status. The exists() test comes first
  // because file_size() throws on a missing file.
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(body) || fs::file_size(body) < (1U << 20))) {
    std::this_thread::sleep_for(20ms);
  }
  rig_->server->Stop();
  const Finished finished = download.Wait(60s);
  // A gateway that kept the connection open after losing its server would leave curl waiting until
  // this limit of 60 s.
  EXPECT_FALSE(finished.timed_out);
  // 18: the transfer closed with bytes still to come.
  EXPECT_EQ(finished.status, 18) << Slurp(work_.path() / "cut.err");
  // curl knows the promised length, so it can tell a cut body from a complete one; the file must
  // be shorter than the full 32 MiB.
  EXPECT_LT(fs::file_size(body), std::uintmax_t{32} << 20);
}

TEST_F(GatewayCurlTest, AClientThatGoesAwayEndsItsUpstreamClient) {
  apps_test::WriteFile(root_.path() / "big.bin", apps_test::PatternBytes(32 << 20, 13));
  Start();
  // At 200k a second the download would last well over two minutes, so a client count that falls
  // to 0 below is due to the kill and not to a finished transfer.
  Child download({"/usr/bin/curl", "-sS", "--limit-rate", "200k", "-o", "/dev/null",
                  rig_->gateway->Url("big.bin")},
                 work_.path() / "gone.out", work_.path() / "gone.err");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rig_->server->ClientCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // One download opens exactly one client on the server. An assertion, because the wait for 0
  // below would pass at once if no client had ever connected.
  ASSERT_EQ(rig_->server->ClientCount(), 1U);
  // Lets some of the body flow, so that the kill lands in the middle of the transfer.
  std::this_thread::sleep_for(300ms);
  // SIGKILL gives curl no chance to end the transfer itself; the kernel closes its socket, as when
  // a player crashes.
  download.Signal(SIGKILL);
  download.Wait(10s);
  // A fresh deadline, since the first wait may have used up part of the old one.
  deadline = std::chrono::steady_clock::now() + 20s;
  while (rig_->server->ClientCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig_->server->ClientCount(), 0U);
  // The gateway ends its upstream client before it writes the request's log line.
  const std::string log = rig_->gateway->LogWith("client gone");
  EXPECT_NE(log.find("client gone"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvic::gateway_test
