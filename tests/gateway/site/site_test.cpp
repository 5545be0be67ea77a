// The site's answers over films in a directory: pages, redirects, playlists, segments, limits.
#include "tool/gateway/site/site.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "gateway/site/site_films.h"
#include "support/process_probe.h"
#include "tool/gateway/site/file_byte_source.h"

namespace halvic::gateway::site {
namespace {

using test::FilmDirectory;

// The films come through the opener handed to each Site; this address is what the watch page's
// gst-play command is expected to show.
constexpr const char* kUpstream = "vodu://127.0.0.1:9";

// Films from the directory; while held, an open waits until let go.
class GatedOpener final : public SourceOpener {
 public:
  std::unique_ptr<ByteSource> Open(const std::string& path, std::int32_t* result) override {
    {
      std::unique_lock lock(mutex_);
      // Counted and announced before the wait, so AwaitWaiter wakes while this open is still held.
      // The wait gives the mutex back, which lets LetGo take it.
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      --waiting_;
    }
    // Outside the lock, so opening a file does not keep other openers from the gate.
    return files_.Open(path, result);
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    // notify_all and not notify_one, since openers and AwaitWaiter share the one condition
    // variable and a single wake-up could reach the wrong one.
    changed_.notify_all();
  }
  void AwaitWaiter() {
    std::unique_lock lock(mutex_);
    // To be called after Hold: with the gate open, an open passes through at once and may never be
    // seen waiting.
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }

 private:
  FileSourceOpener files_{FilmDirectory()};
  std::mutex mutex_;
  std::condition_variable changed_;
  // This and waiting_ are read and written only under mutex_.
  bool held_ = false;
  int waiting_ = 0;
};

std::string HeaderOf(const SiteResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    // The name must match in case as well, and a header that is not there gives an empty string.
    if (key == name) return value;
  }
  return {};
}

struct Route {
  const char* method;
  const char* path;
  const char* query;
  int status;
  const char* type;      // the content type's start
  const char* contains;  // in the body, or the Location for a redirect
};

void Check(Site& site, const Route& route) {
  SCOPED_TRACE(std::string(route.method) + " " + route.path + "?" + route.query);
  const SiteResponse response = site.Handle(route.method, route.path, route.query);
  EXPECT_EQ(response.status, route.status) << response.body;
  // Only the start has to match, so a charset may follow the type.
  EXPECT_EQ(response.content_type.rfind(route.type, 0), 0u) << response.content_type;
  if (route.status == 302) {
    // A redirect's target is compared whole, while other answers need only hold the text somewhere
    // in the body.
    EXPECT_EQ(HeaderOf(response, "Location"), route.contains);
  } else {
    EXPECT_NE(response.body.find(route.contains), std::string::npos) << response.body;
  }
}

TEST(Site, PagesAndPlaylists) {
  Site site({kUpstream, "", 1000}, std::make_unique<FileSourceOpener>(FilmDirectory()));
  // The rows follow from each film's way. ps.mpg is transcoded, so it has numbered segments; ts.ts
  // is played by byte ranges, so its 0.ts is a 404; mp4.mp4 plays directly and has no playlist.
  // The form's "dir%2Fa+b.ts" is decoded to "dir/a b.ts" and encoded again as a path, without a
  // look at whether the film exists. The HEAD row expects the text too, so Handle itself does not
  // leave the body out.
  const Route routes[] = {
      {"GET", "/", "", 200, "text/html", "<form action=\"/watch\""},
      {"GET", "/watch", "", 302, "text/html", "/"},
      {"GET", "/watch/", "", 302, "text/html", "/"},
      {"GET", "/watch", "path=dir%2Fa+b.ts", 302, "text/html", "/watch/dir/a%20b.ts"},
      {"GET", "/watch", "path=..%2Fx", 302, "text/html", "/"},
      {"GET", "/watch/missing.ts", "", 404, "text/html", "No such film"},
      {"GET", "/watch/ps.mpg", "", 200, "text/html", "MPEG-PS, MPEG-2 video 320x180, MP2"},
      {"GET", "/watch/ps.mpg", "", 200, "text/html", "/hls/ps.mpg/index.m3u8"},
      {"GET", "/watch/ts.ts", "", 200, "text/html", "0:13"},
      {"GET", "/watch/mp4.mp4", "", 200, "text/html", "video.src = '/mp4.mp4'"},
      {"GET", "/watch/sound.mp3", "", 200, "text/html",
       "cannot be played in a browser: it holds no video stream"},
      {"GET", "/watch/sound.mp3", "", 200, "text/html",
       "gst-play-1.0 vodu://127.0.0.1:9/sound.mp3"},
      {"GET", "/watch/junk.bin", "", 200, "text/html", "mpv <span class=\"absolute\">/junk.bin"},
      {"GET", "/hls/ts.ts/index.m3u8", "", 200, "application/vnd.apple.mpegurl",
       "#EXT-X-BYTERANGE:"},
      {"GET", "/hls/ts.ts/index.m3u8", "", 200, "application/vnd.apple.mpegurl", "\n/ts.ts\n"},
      {"HEAD", "/hls/ps.mpg/index.m3u8", "", 200, "application/vnd.apple.mpegurl", "\n0.ts\n"},
      {"GET", "/hls/ps.mpg/0.ts", "", 200, "video/mp2t", "\x47"},
      {"GET", "/hls/ps.mpg/99.ts", "", 404, "text/plain", "no such segment"},
      {"GET", "/hls/ps.mpg/x.ts", "", 404, "text/plain", "no such HLS"},
      {"GET", "/hls/ts.ts/0.ts", "", 404, "text/plain", "byte ranges"},
      {"GET", "/hls/mp4.mp4/index.m3u8", "", 404, "text/plain", "not played through HLS"},
      {"GET", "/hls/missing.ts/index.m3u8", "", 404, "text/html", "No such film"},
      {"GET", "/hls/", "", 404, "text/plain", "no such HLS"},
      {"POST", "/", "", 405, "text/plain", "only GET and HEAD"},
  };
  for (const Route& route : routes) Check(site, route);
  EXPECT_TRUE(SiteRoutes::Handles("/"));
  EXPECT_TRUE(SiteRoutes::Handles("/watch"));
  EXPECT_TRUE(SiteRoutes::Handles("/watch/a.ts"));
  EXPECT_TRUE(SiteRoutes::Handles("/hls/a.ts/index.m3u8"));
  // Films at the root are not the site's to answer, even when the name merely begins like one of
  // its pages, as watchers.ts does. "/hls" counts only with its slash.
  EXPECT_FALSE(SiteRoutes::Handles("/a.ts"));
  EXPECT_FALSE(SiteRoutes::Handles("/watchers.ts"));
  EXPECT_FALSE(SiteRoutes::Handles("/hls"));
}

TEST(Site, TheIndexListsItsFilms) {
  test::TempDirectory dir;
  const std::string list = dir.File("films.txt");
  // One film with a title, one without, which must appear under its path, and one that is not in
  // the directory, which must stay listed with a note. The stream closes at the end of the
  // statement, before the site can read the list.
  std::ofstream(list) << "ts.ts\tA transport stream\nps.mpg\nmissing.ts\tGone\n";
  Site site({kUpstream, list, 1000}, std::make_unique<FileSourceOpener>(FilmDirectory()));
  const SiteResponse home = site.Handle("GET", "/", "");
  ASSERT_EQ(home.status, 200);
  for (const char* text :
       {"<a href=\"/watch/ts.ts\">A transport stream</a>", "MPEG-TS, H.264 320x180, AAC",
        "<a href=\"/watch/ps.mpg\">ps.mpg</a>", "MPEG-PS, MPEG-2 video 320x180, MP2", "0:13", "MiB",
        "Gone", "not on the server"}) {
    EXPECT_NE(home.body.find(text), std::string::npos) << text << "\n" << home.body;
  }
  // The watch page takes the list's title.
  EXPECT_NE(site.Handle("GET", "/watch/ts.ts", "").body.find("<h1>A transport stream</h1>"),
            std::string::npos);
}

TEST(Site, TranscodesOverTheBoundAreRefusedWithRetryAfter) {
  auto opener = std::make_unique<GatedOpener>();
  // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the object
  // in place, so the reference holds as long as the site keeps its opener.
  GatedOpener& gate = *opener;
  SiteLimits limits;
  limits.transcodes = 1;
  Site site({kUpstream, "", 1000}, std::move(opener), limits);
  // Indexing reads the film too, so it is done while the gate is open. A request for 2.ts that
  // still had to open the film would wait at the gate for a LetGo that comes only after it
  // returns.
  ASSERT_EQ(site.Handle("GET", "/hls/ps.mpg/index.m3u8", "").status, 200);
  gate.Hold();
  SiteResponse first;
  std::thread busy([&] { first = site.Handle("GET", "/hls/ps.mpg/1.ts", ""); });
  // Makes sure that the first request holds the only place before the second is sent; otherwise
  // either could be the one refused.
  gate.AwaitWaiter();
  const SiteResponse refused = site.Handle("GET", "/hls/ps.mpg/2.ts", "");
  // Must come before the join, since the busy thread cannot end while its open is held. The join
  // in turn comes before first is read, which that thread writes.
  gate.LetGo();
  busy.join();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "video/mp2t");
  // Once it is done, the next one is made; the first comes from the cache.
  EXPECT_EQ(site.Handle("GET", "/hls/ps.mpg/2.ts", "").status, 200);
  EXPECT_EQ(site.Handle("GET", "/hls/ps.mpg/1.ts", "").body, first.body);
}

}  // namespace
}  // namespace halvic::gateway::site
