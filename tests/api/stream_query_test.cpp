// Halvic_QueryStreamInfo end to end: how a URI reaches the server, how the file-information
// reply is read, and what the caller's variables hold afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// The text is 19 characters and does not begin with byte 1, so no special reading of short replies
// applies to it. ReplyIsReadWhereverItStandsInTheStream cuts the reply around it at fixed offsets
// up to 19, so a much shorter text would leave those pieces empty or out of range.
const std::string kDetail = "mpeg2 720x576 25fps";

// "{port}" in a pattern stands for the port.
std::string WithPort(std::string pattern, std::uint16_t port) {
  // Only the first placeholder is replaced, and 6 is its length. A pattern without one, such as
  // "vodu:/" or the empty string, comes back unchanged.
  const std::size_t at = pattern.find("{port}");
  if (at != std::string::npos) pattern.replace(at, 6, std::to_string(port));
  return pattern;
}

// The whole request as the server records it: magic, type byte 1, then the bare path with no
// length and no terminator, so "a.ts" gives 10 bytes. The path is joined at run time, which keeps
// its first letter out of the hex escape: written in one literal, the 'a' would be read as another
// hex digit.
std::string FileInfoRequest(std::string_view path) {
  return "Phyde\x01" + std::string(path);
}

// The caller's variables, filled with values no query produces, to see whether they changed.
struct CallerVariables {
  // A number cast to the enum, so that even a write of HALVIC_STREAM_UNKNOWN by a failing query
  // would show.
  HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
  char text[HALVIC_DETAIL_MAX];
  CallerVariables() { std::strcpy(text, "untouched"); }
  // The text is compared up to its terminating zero only; what lies behind it in the array was
  // never set. The checks are EXPECTs, so a caller's loop goes on to its next case after a
  // failure.
  void ExpectUntouched() const {
    EXPECT_EQ(type, static_cast<HALVIC_StreamType>(77));
    EXPECT_STREQ(text, "untouched");
  }
};

// Each case uses a new client and so opens a new connection to the one server.
TEST(StreamQuery, UriPartsReachTheServer) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}});
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* uri;
    const char* path_sent;
  };
  // The path is all that follows the first '/' after the authority, sent byte for byte: the query
  // string, the fragment and the percent escape stay as written, and of "//lead" only the first
  // slash is taken off. Neither scheme nor port appears in the request.
  const Case cases[] = {
      {"vodu://127.0.0.1:{port}/films/a.mp4", "films/a.mp4"},
      {"vodm://127.0.0.1:{port}/live/ch1", "live/ch1"},
      {"vodu://127.0.0.1:{port}/dir/a.ts?x=1", "dir/a.ts?x=1"},
      {"vodu://127.0.0.1:{port}/a/b/c%20d#e", "a/b/c%20d#e"},
      {"vodu://127.0.0.1:{port}//lead", "/lead"},
  };
  // Index of the connection the current case opens, in the order the server took them. It stays in
  // step because every case that gets past the ASSERT below has opened exactly one.
  std::size_t connection = 0;
  for (const Case& c : cases) {
    const std::string uri = WithPort(c.uri, server.port());
    SCOPED_TRACE(uri);
    StubPtr stub = MakeStub();
    CallerVariables out;
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text), ERR_OK);
    EXPECT_EQ(out.type, HALVIC_STREAM_FILE);
    EXPECT_EQ(std::string(out.text), kDetail);
    EXPECT_TRUE(Halvic_IsConnected(stub.get()));
    // The request reached the server before its reply came back, so it is recorded whole.
    EXPECT_EQ(server.Requests(connection), std::vector<std::string>{FileInfoRequest(c.path_sent)});
    ++connection;
  }
}

// The server is live and would answer a query, so a URI taken by mistake shows up as ERR_OK and a
// connection, not as some other failure.
TEST(StreamQuery, RefusedUrisReturn3AndContactNobody) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}});
  ASSERT_TRUE(server.ok());
  const char* cases[] = {
      "vodu://127.0.0.1:{port}",        // no '/' after the authority
      "vodu://127.0.0.1:{port}/",       // empty path
      "VODU://127.0.0.1:{port}/a.ts",   // the scheme is case-sensitive
      "rtsp://127.0.0.1:{port}/a.ts",   // another scheme
      " vodu://127.0.0.1:{port}/a.ts",  // the scheme must come first
      "vodu:127.0.0.1:{port}/a.ts",     //
      "vodu:/",                         // shorter than a scheme
      "vodu://",                        // nothing after the scheme
      "",                               //
  };
  for (const char* pattern : cases) {
    const std::string uri = WithPort(pattern, server.port());
    SCOPED_TRACE(uri);
    StubPtr stub = MakeStub();
    CallerVariables out;
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text),
              ERR_INVALID_URI);
    out.ExpectUntouched();
    EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  }
  // One check serves the whole table, as no case may connect; the 200 ms leave time for a late
  // connection to be seen.
  EXPECT_FALSE(server.loopback().WaitForConnections(1, milliseconds(200)));
}

TEST(StreamQuery, NullArgumentsReturn2BeforeAnythingElse) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}});
  ASSERT_TRUE(server.ok());
  const std::string uri = server.Uri("films/a.ts");
  StubPtr stub = MakeStub();
  CallerVariables out;
  // In these three calls one pointer at a time is null and the rest is good, with a live server
  // behind the URI, so nothing but the null can be the cause of the error.
  EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), nullptr, &out.type, out.text), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), nullptr, out.text), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, nullptr), ERR_INVALID_PARAM);
  // The handle is not even looked at.
  EXPECT_EQ(Halvic_QueryStreamInfo(nullptr, uri.c_str(), &out.type, nullptr), ERR_INVALID_PARAM);
  // All four calls share these variables, so this also shows that a call with one null output did
  // not write to the other one.
  out.ExpectUntouched();
  EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  EXPECT_FALSE(server.loopback().WaitForConnections(1, milliseconds(200)));
}

// The reply alone decides the result, so each case has its own server and client and no detail can
// be left over from the case before.
TEST(StreamQuery, FileInformationRepliesAndWhatTheClientKeeps) {
  struct Case {
    const char* name;
    std::string reply;
    int32_t result;
    std::string text;  // on success
  };
  // A text beginning with byte 1 means a full server only while it is nine characters or shorter:
  // byte 1 and eight digits are refused, byte 1 and nine digits are an ordinary detail. An empty
  // text counts like a missing file. The literals are split after \x01 because the digits behind
  // it would otherwise belong to the escape.
  const Case cases[] = {
      {"four characters", FileInfo("abcd"), ERR_OK, "abcd"},
      {"twelve characters beginning with 1",
       FileInfo("\x01"
                "23456789abc"),
       ERR_OK,
       "\x01"
       "23456789abc"},
      {"ten characters beginning with 1",
       FileInfo("\x01"
                "234567890"),
       ERR_OK,
       "\x01"
       "234567890"},
      {"nine characters beginning with 1",
       FileInfo("\x01"
                "23456789"),
       ERR_SERVER_FULL, ""},
      {"the single byte 1", FileInfo("\x01"), ERR_SERVER_FULL, ""},
      {"empty text", FileInfo(""), ERR_INVALID_PARAM, ""},
      {"no such file", NoFile(), ERR_INVALID_PARAM, ""},
      {"server full", ServerFull(), ERR_SERVER_FULL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{kFileInfoRequest, {c.reply}}});
    ASSERT_TRUE(server.ok());
    StubPtr stub = MakeStub();
    CallerVariables out;
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &out.type, out.text),
              c.result);
    // Connected whatever the answer: the transport started.
    EXPECT_TRUE(Halvic_IsConnected(stub.get()));
    // Being connected is enough for ERR_OK here, even after a failed query; the variable is then
    // overwritten with HALVIC_STREAM_UNKNOWN, which the 77 makes visible.
    HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
    ASSERT_EQ(Halvic_GetStreamType(stub.get(), &type), ERR_OK);
    const char* detail = Halvic_GetStreamDetail(stub.get());
    // Must end the test on null, since a std::string is built from the pointer below.
    ASSERT_NE(detail, nullptr);
    if (c.result == ERR_OK) {
      EXPECT_EQ(out.type, HALVIC_STREAM_FILE);
      EXPECT_EQ(std::string(out.text), c.text);
      EXPECT_EQ(type, HALVIC_STREAM_FILE);
      EXPECT_EQ(std::string(detail), c.text);
    } else {
      out.ExpectUntouched();
      // No query succeeded yet: nothing to report.
      EXPECT_EQ(type, HALVIC_STREAM_UNKNOWN);
      EXPECT_STREQ(detail, "");
    }
    // Not connected: GetStreamType leaves the variable alone, GetStreamDetail has nothing.
    EXPECT_EQ(Halvic_Disconnect(stub.get()), ERR_OK);
    HALVIC_StreamType after = static_cast<HALVIC_StreamType>(55);
    EXPECT_EQ(Halvic_GetStreamType(stub.get(), &after), ERR_CONNECT);
    EXPECT_EQ(after, static_cast<HALVIC_StreamType>(55));
    EXPECT_EQ(Halvic_GetStreamDetail(stub.get()), nullptr);
  }
}

// One client makes both the failing and the succeeding query: a failed connect has to leave the
// handle fit for another try.
TEST(StreamQuery, UnreachableServerReturns4AndTheNextQueryTriesAgain) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}});
  ASSERT_TRUE(server.ok());
  const std::uint16_t unused = UnusedPort();
  // With port 0 the URI itself would be refused with ERR_INVALID_URI, and the connect would never
  // be tried.
  ASSERT_NE(unused, 0);
  const std::string unreachable[] = {
      "vodu://127.0.0.1:" + std::to_string(unused) + "/a.ts",
  };
  StubPtr stub = MakeStub();
  for (const std::string& uri : unreachable) {
    SCOPED_TRACE(uri);
    CallerVariables out;
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text), ERR_CONNECT);
    out.ExpectUntouched();
    EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  }
  CallerVariables out;
  ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &out.type, out.text),
            ERR_OK);
  EXPECT_EQ(std::string(out.text), kDetail);
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
}

// Two waits in a row, a query and then an open, each measured with its own stopwatch.
TEST(StreamQuery, UnansweredRequestsTimeOutAfterAboutASecond) {
  ScriptedServer server;  // answers nothing
  ASSERT_TRUE(server.ok());
  StubPtr stub = MakeStub();
  CallerVariables out;
  {
    const Stopwatch watch;
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &out.type, out.text),
              ERR_TIMEOUT);
    // The lower bound shows that the client really waited, with some slack below a second; the
    // upper one is wide enough for a loaded machine.
    EXPECT_GE(watch.ElapsedMs(), 900);
    EXPECT_LT(watch.ElapsedMs(), 5000);
  }
  out.ExpectUntouched();
  // The transport started, so the client counts as connected, with nothing to report yet.
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
  ASSERT_NE(Halvic_GetStreamDetail(stub.get()), nullptr);
  EXPECT_STREQ(Halvic_GetStreamDetail(stub.get()), "");
  {
    const Stopwatch watch;
    EXPECT_EQ(Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), kNoWindow, 1),
              ERR_TIMEOUT);
    EXPECT_GE(watch.ElapsedMs(), 900);
    EXPECT_LT(watch.ElapsedMs(), 5000);
  }
  // Sent at the start of the wait, but the server's thread may not have read it yet. The query's
  // reply never came, so the open went on a new connection: on the old one a reply could no
  // longer be told from the query's.
  ASSERT_TRUE(server.WaitForRequests(1, seconds(10), 1));
  // The first connection holds the query alone, so the open was not sent there as well.
  EXPECT_EQ(server.Requests(0), (std::vector<std::string>{FileInfoRequest("a.ts")}));
  // An open carries type byte 2 and then "/host:port/path", where a query carries only the path.
  // No split is needed in this literal, because '/' is no hex digit and ends the escape.
  EXPECT_EQ(
      server.Requests(1),
      (std::vector<std::string>{"Phyde\x02/127.0.0.1:" + std::to_string(server.port()) + "/a.ts"}));
}

// Once connected, a query takes only the path from its URI; host, port and scheme have no effect
// on where it goes.
TEST(StreamQuery, WhileConnectedAnotherHostAndPortUseTheExistingConnection) {
  ScriptedServer first({{kFileInfoRequest, {FileInfo("first")}}});
  ScriptedServer second({{kFileInfoRequest, {FileInfo("second")}}});
  ASSERT_TRUE(first.ok() && second.ok());
  StubPtr stub = MakeStub();
  CallerVariables out;
  ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), first.Uri("one").c_str(), &out.type, out.text),
            ERR_OK);
  const std::uint16_t unused = UnusedPort();
  // Going to either place would show: the second server is live and answers "second", and at the
  // other address the port is one picked as unused, so no reply could be expected.
  const std::string elsewhere[] = {
      second.Uri("two"),
      "vodm://10.255.255.1:" + std::to_string(unused) + "/three",
  };
  for (const std::string& uri : elsewhere) {
    SCOPED_TRACE(uri);
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text), ERR_OK);
    EXPECT_STREQ(out.text, "first");
  }
  // All three requests stand on the first server's only connection, in the order of the calls.
  // This list proves that the later queries were sent, since the variables already held "first"
  // before them.
  EXPECT_EQ(first.Requests(),
            (std::vector<std::string>{FileInfoRequest("one"), FileInfoRequest("two"),
                                      FileInfoRequest("three")}));
  EXPECT_EQ(first.loopback().ConnectionCount(), 1u);
  EXPECT_EQ(second.loopback().ConnectionCount(), 0u);
}

TEST(StreamQuery, LongReplyTextIsCutTo259Bytes) {
  // 258 and 259 fit whole, 260 is the first length to lose a byte, and the others are far past the
  // limit.
  const std::size_t lengths[] = {258, 259, 260, 300, 5000, 32767};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string detail(length, '?');
    // Neighbouring letters differ, so a text that is shifted or cut in the wrong place does not
    // compare equal.
    for (std::size_t i = 0; i < length; ++i) detail[i] = static_cast<char>('a' + i % 26);
    ScriptedServer server({{kFileInfoRequest, {FileInfo(detail)}}});
    ASSERT_TRUE(server.ok());
    StubPtr stub = MakeStub();
    // Exactly the promised size, on the heap: a write past it is caught by the sanitizers,
    // and a guard region behind a second buffer shows it everywhere else.
    std::unique_ptr<char[]> text(new char[HALVIC_DETAIL_MAX]);
    // The letters of the detail never include '#', so any byte written past HALVIC_DETAIL_MAX, a
    // closing zero too, changes the guard.
    std::vector<char> guarded(HALVIC_DETAIL_MAX + 64, '#');
    HALVIC_StreamType type{};
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &type, text.get()),
              ERR_OK);
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &type, guarded.data()),
              ERR_OK);
    // For 258 and 259 this is the whole detail; from 260 on it is the first 259 bytes, which
    // leaves one byte for the closing zero.
    const std::string kept = detail.substr(0, 259);
    EXPECT_EQ(std::string(text.get()), kept);
    EXPECT_EQ(std::string(guarded.data()), kept);
    EXPECT_EQ(std::string(guarded.begin() + HALVIC_DETAIL_MAX, guarded.end()),
              std::string(64, '#'));
    ASSERT_NE(Halvic_GetStreamDetail(stub.get()), nullptr);
    EXPECT_EQ(std::string(Halvic_GetStreamDetail(stub.get())), kept);
  }
}

// Magic and type byte take 6 bytes, so a path of 253 makes a request of 259, the longest the
// client sends; 254 would make 260.
TEST(StreamQuery, PathOver253BytesIsRefusedWithoutSending) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}});
  ASSERT_TRUE(server.ok());
  const std::string longest(253, 'p');
  const std::string too_long(254, 'p');

  // The refused client comes first: after the accepted one has connected, waiting for no
  // connection at all could not succeed.
  StubPtr refused = MakeStub();
  CallerVariables out;
  EXPECT_EQ(
      Halvic_QueryStreamInfo(refused.get(), server.Uri(too_long).c_str(), &out.type, out.text),
      ERR_INVALID_URI);
  out.ExpectUntouched();
  EXPECT_FALSE(Halvic_IsConnected(refused.get()));
  EXPECT_FALSE(server.loopback().WaitForConnections(1, milliseconds(200)));

  StubPtr accepted = MakeStub();
  ASSERT_EQ(
      Halvic_QueryStreamInfo(accepted.get(), server.Uri(longest).c_str(), &out.type, out.text),
      ERR_OK);
  // No wait is needed, because the query returned with the reply and the server answers only what
  // it has received.
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 259u);
  EXPECT_EQ(requests[0], FileInfoRequest(longest));

  // Once connected, a path that no request can carry is still refused and nothing is sent.
  EXPECT_EQ(
      Halvic_QueryStreamInfo(accepted.get(), server.Uri(too_long).c_str(), &out.type, out.text),
      ERR_INVALID_URI);
  // A request sent by mistake gets this long to reach the server before the count is read.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A port that is no number from 1 to 65535 is a bad URI for the query and the open alike,
// whether or not the client is connected, and nothing is sent for it.
TEST(StreamQuery, PortsOutsideOneTo65535AreBadUris) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo(kDetail)}}, {kOpenRequest, {HeaderOnly(2)}}});
  ASSERT_TRUE(server.ok());
  // At most five digits, so the padding length 5 - port.size() further down cannot go below zero;
  // 8080 becomes 08080.
  const std::string port = std::to_string(server.port());
  // The entries built from the live port catch a lenient reading: stopping at the 'x', or keeping
  // 16 bits only, would reach the server. With port 40000 the last entry says 105536, which is
  // 40000 again once 65536 is taken off.
  const std::string refused[] = {
      "vodu://127.0.0.1:70000/a.ts",
      "vodu://127.0.0.1:65536/a.ts",
      "vodu://127.0.0.1:x/a.ts",
      "vodu://127.0.0.1:0/a.ts",
      "vodu://127.0.0.1:/a.ts",
      "vodu://127.0.0.1:1:2/a.ts",
      "vodm://[::1]:99999/a.ts",
      "vodu://127.0.0.1:" + port + "x/a.ts",
      // A port whose low 16 bits would name the live server.
      "vodu://127.0.0.1:" + std::to_string(server.port() + 65536) + "/a.ts",
  };
  StubPtr stub = MakeStub();
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    CallerVariables out;
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text),
              ERR_INVALID_URI);
    out.ExpectUntouched();
    EXPECT_EQ(Halvic_ConnectByURI(stub.get(), uri.c_str(), 0, 0), ERR_INVALID_URI);
  }
  EXPECT_FALSE(server.loopback().WaitForConnections(1, milliseconds(200)));

  // The port written to five digits (leading zeros, where it has fewer) is the same port.
  const std::string zeros =
      "vodu://127.0.0.1:" + std::string(5 - port.size(), '0') + port + "/a.ts";
  CallerVariables out;
  ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), zeros.c_str(), &out.type, out.text), ERR_OK);
  EXPECT_EQ(Halvic_ConnectByURI(stub.get(), zeros.c_str(), 0, 0), ERR_OK);
  // Connected, the refused ones still send nothing.
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &out.type, out.text),
              ERR_INVALID_URI);
    EXPECT_EQ(Halvic_ConnectByURI(stub.get(), uri.c_str(), 0, 0), ERR_INVALID_URI);
  }
  std::this_thread::sleep_for(milliseconds(100));
  // These are the query and the open with the zero-padded port. Both are on connection 0, since
  // the query got its reply; after a time-out the open would have gone on a new one.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Segment borders say nothing about message borders: the client has to put a reply together from
// pieces and pick it out from among other messages. No callback is set, so the frames sent along
// have no receiver and must not disturb the query.
TEST(StreamQuery, ReplyIsReadWhereverItStandsInTheStream) {
  const std::string reply = FileInfo(kDetail);
  std::vector<std::string> bytewise;
  // Count and character: each element is a string of one byte, zero bytes included.
  for (char byte : reply) bytewise.emplace_back(1, byte);
  struct Case {
    const char* name;
    Segments segments;
    // The pauses add up over the segments and count against the query's wait of about a second, so
    // the case with a segment for every byte has a much shorter one.
    milliseconds pause;
  };
  const Case cases[] = {
      {"whole", {reply}, milliseconds(20)},
      {"cut in the magic", {reply.substr(0, 3), reply.substr(3)}, milliseconds(20)},
      {"cut in the length", {reply.substr(0, 9), reply.substr(9)}, milliseconds(20)},
      {"cut in the text",
       {reply.substr(0, 14), reply.substr(14, 5), reply.substr(19)},
       milliseconds(20)},
      {"one byte per segment", bytewise, milliseconds(3)},
      {"after another message", {FrameEnd() + reply}, milliseconds(20)},
      {"after messages without an action",
       {HeaderOnly(0) + HeaderOnly(8) + HeaderOnly(200) + reply},
       milliseconds(20)},
      {"before another message", {reply + OpenAck() + Frame("zz")}, milliseconds(20)},
      {"between messages and cut",
       {Frame("xyz") + reply.substr(0, 12), reply.substr(12) + FrameEnd()},
       milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{kFileInfoRequest, c.segments}}, c.pause);
    ASSERT_TRUE(server.ok());
    StubPtr stub = MakeStub();
    CallerVariables out;
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &out.type, out.text),
              ERR_OK);
    // An exact match: nothing of a neighbouring message was taken into the text, and no piece of
    // it was lost.
    EXPECT_EQ(std::string(out.text), kDetail);
  }
}

}  // namespace
}  // namespace halvic::test
