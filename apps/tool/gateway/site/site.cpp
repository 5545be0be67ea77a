/*
 * Answers requests for the film site: the list of films, watch pages, HLS playlists and transcoded
 * segments. Handle picks a route from the path, and the routes get their facts through ProbeOf and
 * IndexOf, which open a film through the opener and keep the results in bounded caches. A playlist
 * needs a probe and then an index; a segment needs the index and a free place among the running
 * transcodes. Trouble on the way is noted in a Failure, which Failed turns into a status and a
 * page.
 */
#include "tool/gateway/site/site.h"

#include <charconv>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "halvic.h"
#include "tool/gateway/request_path.h"
#include "tool/gateway/site/film_list.h"
#include "tool/gateway/site/site_pages.h"

namespace halvic::gateway::site {

namespace {

// Joined by appending: GCC 12 warns falsely (-Wrestrict) on a literal + string sum.
std::string Prefixed(std::string_view prefix, std::string_view rest) {
  std::string text;
  text.reserve(prefix.size() + rest.size());
  text.append(prefix).append(rest);
  return text;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kHlsPrefix = "/hls/";
constexpr std::string_view kWatchPrefix = "/watch/";
constexpr std::string_view kPlaylistName = "index.m3u8";

SiteResponse Html(int status, std::string body) {
  SiteResponse response;
  response.status = status;
  response.content_type = kHtml;
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.body = std::move(body);
  return response;
}

// `location` goes into the header as it is, so callers pass a path that is already
// percent-encoded.
SiteResponse Redirect(std::string location) {
  SiteResponse response = Html(302, "");
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

SiteResponse Text(int status, std::string text) {
  SiteResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(text) + "\n";
  return response;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `name` in a form query, decoded ('+' is a space); empty when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The pair is removed before it is tested, so the `continue` below still moves on and the loop
    // ends.
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    // The '=' must come right after the name, so "paths=x" does not answer for "path", while
    // "path=" does, with an empty value.
    if (pair.substr(0, name.size()) != name || pair.size() <= name.size() ||
        pair[name.size()] != '=') {
      continue;
    }
    const std::string_view raw = pair.substr(name.size() + 1);
    std::string value;
    // An escape that is cut short or has a digit that is not hex is kept as plain text: "%2" at
    // the end stays "%2".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() + 0 && HexValue(raw[i + 1]) >= 0 &&
                 HexValue(raw[i + 2]) >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The two digits are then skipped here and the
        // '%' by the loop's own step.
        value += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return {};
}

std::string FileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file that cannot be opened reads as empty text, so a caller that must tell the two apart has
// to open the file itself, as Home does.
std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Site::Handle tests these same paths and prefixes again, so keep the two in step. "/watch" is
// matched whole and "/watch/" as a prefix, which leaves "/watchful" out.
bool SiteRoutes::Handles(std::string_view decoded_path) {
  return decoded_path == "/" || decoded_path == "/watch" ||
         decoded_path.substr(0, kWatchPrefix.size()) == kWatchPrefix ||
         decoded_path.substr(0, kHlsPrefix.size()) == kHlsPrefix;
}

// The probe cache is bounded by a number of films, since ProbeOf gives each entry a weight of 1;
// the other two are bounded by bytes.
Site::Site(SiteConfig config, std::unique_ptr<SourceOpener> opener, SiteLimits limits,
           TranscodeSettings transcode)
    : config_(std::move(config)),
      opener_(std::move(opener)),
      limits_(limits),
      transcode_(transcode),
      probes_(limits.probes),
      indexes_(limits.index_bytes),
      segments_(limits.segment_bytes) {
  // A damaged packet or an open GOP's first pictures are FFmpeg's to log; the gateway's log is
  // for requests.
  av_log_set_level(AV_LOG_FATAL);
}

SiteResponse Site::Handle(std::string_view method, std::string_view path, std::string_view query) {
  if (method != "GET" && method != "HEAD") {
    SiteResponse response = Text(405, "only GET and HEAD");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  if (path == "/") return Home();
  // Must come before the prefix test below, which "/watch/" would also pass, with no film named.
  if (path == "/watch" || path == "/watch/") {
    // The explaining page's form names a film in the query.
    const auto named = UpstreamPath("/" + QueryValue(query, "path"));
    if (named && !named->empty()) return Redirect(Prefixed("/watch/", UrlEncodedPath(*named)));
    return Redirect("/");
  }
  if (path.substr(0, kWatchPrefix.size()) == kWatchPrefix) {
    // The prefix's last slash is kept, so "/watch/a/b.ts" hands on "/a/b.ts".
    const auto film = UpstreamPath(path.substr(kWatchPrefix.size() - 1));
    if (!film || film->empty()) return Text(400, "a path to watch, without control characters");
    return Watch(*film);
  }
  if (path.substr(0, kHlsPrefix.size()) == kHlsPrefix) {
    const std::string_view rest = path.substr(kHlsPrefix.size() - 1);
    // `rest` starts with a slash, so one is always found. "/hls/a/b.ts/3.ts" splits into the film
    // "/a/b.ts" and the leaf "3.ts".
    const std::size_t slash = rest.rfind('/');
    const auto film = UpstreamPath(rest.substr(0, slash));
    const std::string_view leaf = rest.substr(slash + 1);
    if (film && !film->empty()) {
      if (leaf == kPlaylistName) return Playlist(*film);
      std::size_t number = 0;
      // from_chars takes no sign or leading space and reports a number too large for size_t as an
      // error, so "-1.ts" ends in the 404 below.
      const auto [end, error] = std::from_chars(leaf.data(), leaf.data() + leaf.size(), number);
      if (error == std::errc{} && end != leaf.data() && std::string_view(end) == ".ts") {
        return SegmentOf(*film, number);
      }
    }
    return Text(404, "no such HLS resource: /hls/PATH/index.m3u8 and /hls/PATH/N.ts are");
  }
  return Text(404, "not a page of the gateway");
}

// The list is read from disk on each call, so an edited title shows on the next watch page. A film
// that is not listed, or a list that cannot be read, falls back to the file name.
std::string Site::TitleOf(const std::string& path) {
  if (!config_.index_file.empty()) {
    for (const FilmEntry& entry : ParseFilmList(ReadWhole(config_.index_file))) {
      if (entry.path == path) return entry.title;
    }
  }
  return FileName(path);
}

SiteResponse Site::Home() {
  if (config_.index_file.empty()) return Html(200, ExplainPage());
  // Opened only to tell an unreadable list from an empty one, which ReadWhole cannot do.
  std::ifstream in(config_.index_file, std::ios::binary);
  if (!in) return Html(500, TroublePage("No list of films", "The index file cannot be read."));
  std::vector<FilmRow> rows;
  for (const FilmEntry& entry : ParseFilmList(ReadWhole(config_.index_file))) {
    FilmRow row{entry.path, entry.title, {}, true, {}};
    Failure failure;
    // Each listed film is probed, from the cache where possible. One that fails keeps its row and
    // shows the problem there, so a single bad entry does not cost the whole page.
    if (const auto probe = ProbeOf(entry.path, &failure)) {
      row.info = probe->info;
      // The index's duration, where it was made, is the exact one.
      if (const auto indexed = indexes_.Find(entry.path)) {
        row.info.duration = indexed->index->info.duration;
      }
    } else {
      row.found = false;
      row.problem = failure.code == ERR_INVALID_PARAM ? "not on the server" : failure.text;
    }
    rows.push_back(std::move(row));
  }
  return Html(200, FilmListPage(rows));
}

// The code decides the status. IndexOf leaves it at 0 when the film was opened but could not be
// indexed, and that becomes the 422 with the indexer's own text.
SiteResponse Site::Failed(const std::string& path, const Failure& failure) {
  switch (failure.code) {
    case ERR_INVALID_PARAM:
      return Html(404, MissingFilmPage(path));
    case ERR_SERVER_FULL: {
      SiteResponse response =
          Html(503, TroublePage("The server is full", "The stream server is full; try again."));
      response.headers.emplace_back("Retry-After", "2");
      return response;
    }
    case ERR_TIMEOUT:
      return Html(504, TroublePage("No answer", "The stream server did not answer in time."));
    case ERR_OK:
      return Html(422, TroublePage("Cannot read this film", failure.text));
    default:
      return Html(502, TroublePage("The server cannot be reached", failure.text));
  }
}

std::shared_ptr<const Site::Probe> Site::ProbeOf(const std::string& path, Failure* failure) {
  return probes_.FindOrMake(
      path,
      [&]() -> std::shared_ptr<const Probe> {
        std::int32_t code = ERR_OK;
        auto source = opener_->Open(path, &code);
        // A null source with ERR_OK is recorded as ERR_CONNECT, because Failed would otherwise
        // blame the film instead of the connection.
        if (!source) {
          *failure = {code == ERR_OK ? ERR_CONNECT : code,
                      "the stream server failed (result " + std::to_string(code) + ")"};
          return nullptr;
        }
        auto probe = std::make_shared<Probe>();
        probe->info = ProbeFilm(std::move(source));
        return probe;
      },
      [](const Probe&) { return std::size_t{1}; });
}

// Builds the index, the segment plan and the playlist together and caches them as one entry, so
// Playlist and SegmentOf work from the same plan. `failure` is written only while making an entry.
std::shared_ptr<const Site::Indexed> Site::IndexOf(const std::string& path, Failure* failure) {
  return indexes_.FindOrMake(
      path,
      [&]() -> std::shared_ptr<const Indexed> {
        std::int32_t code = ERR_OK;
        auto source = opener_->Open(path, &code);
        if (!source) {
          *failure = {code == ERR_OK ? ERR_CONNECT : code,
                      "the stream server failed (result " + std::to_string(code) + ")"};
          return nullptr;
        }
        // Read now, because the source is moved into IndexFilm on the way to PlanSegments.
        const std::int64_t size = source->Size();
        auto indexed = std::make_shared<Indexed>();
        indexed->index = IndexFilm(std::move(source), &failure->text);
        if (!indexed->index) return nullptr;
        indexed->segments = PlanSegments(*indexed->index, size);
        const bool ranges = indexed->index->info.way == PlayWay::kByteRangeHls;
        indexed->playlist = WritePlaylist(
            indexed->segments, ranges ? SegmentForm::kByteRange : SegmentForm::kTranscoded,
            Prefixed("/", UrlEncodedPath(path)));
        return indexed;
      },
      [](const Indexed& indexed) {
        // The weight in bytes, counted against `index_bytes`, follows the parts that grow with the
        // film's length.
        return indexed.index->key_frames.size() * sizeof(KeyFrame) +
               indexed.segments.size() * sizeof(Segment) + indexed.playlist.size() + 1024;
      });
}

SiteResponse Site::Watch(const std::string& path) {
  Failure failure;
  const auto probe = ProbeOf(path, &failure);
  if (!probe) return Failed(path, failure);
  WatchFacts facts{path, TitleOf(path), config_.upstream, probe->info};
  // Uses the exact duration if an index is already cached, but does not build one just to show a
  // page.
  if (const auto indexed = indexes_.Find(path)) facts.info.duration = indexed->index->info.duration;
  return Html(200, WatchPage(facts));
}

SiteResponse Site::Playlist(const std::string& path) {
  Failure failure;
  const auto probe = ProbeOf(path, &failure);
  if (!probe) return Failed(path, failure);
  // The probe settles this before IndexOf is called, so a film played directly is not indexed
  // here.
  if (probe->info.way != PlayWay::kByteRangeHls && probe->info.way != PlayWay::kTranscodedHls) {
    return Text(404, "this film is not played through HLS");
  }
  const auto indexed = IndexOf(path, &failure);
  if (!indexed) return Failed(path, failure);
  SiteResponse response;
  response.content_type = "application/vnd.apple.mpegurl";
  response.headers.emplace_back("Cache-Control", "max-age=60");
  response.body = indexed->playlist;
  return response;
}

SiteResponse Site::SegmentOf(const std::string& path, std::size_t number) {
  Failure failure;
  const auto indexed = IndexOf(path, &failure);
  if (!indexed) return Failed(path, failure);
  if (indexed->index->info.way != PlayWay::kTranscodedHls) {
    return Text(404, "this film's segments are byte ranges of the file itself");
  }
  // Segments are numbered from 0: a plan of three has 0, 1 and 2.
  if (number >= indexed->segments.size()) return Text(404, "no such segment");
  bool busy = false;
  std::string error;
  // The number comes first and holds no slash, so the first slash ends it and no two pairs of film
  // and number share a key.
  const std::string key = std::to_string(number) + "/" + path;
  const auto segment = segments_.FindOrMake(
      key,
      [&]() -> std::shared_ptr<const std::string> {
        // Adding first and testing the old value claims a place in one atomic step. With a limit
        // of 2, a third request sees 2, gives its place back and is answered 503; testing before
        // adding could let two requests take the last place.
        if (transcoding_.fetch_add(1) >= limits_.transcodes) {
          transcoding_.fetch_sub(1);
          busy = true;
          return nullptr;
        }
        // Gives the place back on every way out from here, exceptions included. It is set up after
        // the refusal above, which has already undone its own claim.
        struct Release {
          std::atomic<int>& count;
          ~Release() { count.fetch_sub(1); }
        } release{transcoding_};
        std::int32_t code = ERR_OK;
        auto source = opener_->Open(path, &code);
        if (!source) {
          failure.code = code == ERR_OK ? ERR_CONNECT : code;
          return nullptr;
        }
        auto body = std::make_shared<std::string>();
        // The `indexed` pointer held by this call keeps the index alive during the transcode, even
        // if the cache drops the entry.
        if (!TranscodeSegment(std::move(source), *indexed->index, indexed->segments[number],
                              transcode_, body.get(), &error)) {
          return nullptr;
        }
        return body;
      },
      [](const std::string& body) { return body.size(); });
  // A null segment has three causes, told apart in this order: no free place, a source that did
  // not open, and last a transcode that failed with `error`.
  if (busy) {
    SiteResponse response = Text(503, "the gateway is transcoding as many segments as it may");
    response.headers.emplace_back("Retry-After", "1");
    return response;
  }
  if (failure.code != 0) return Failed(path, failure);
  if (!segment) return Text(500, "the segment could not be made: " + error);
  SiteResponse response;
  response.content_type = "video/mp2t";
  response.headers.emplace_back("Cache-Control", "max-age=3600");
  // Copied, because the cached segment is shared and const.
  response.body = *segment;
  return response;
}

}  // namespace halvic::gateway::site
