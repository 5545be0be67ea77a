/*
 * Builds the site's HTML pages as strings: the film list, the page that explains the gateway, the
 * watch page and the error pages. Each page starts with Head, adds its own content and ends with
 * kTail, which closes what Head opened. Text from outside is passed raw and escaped here, and
 * paths are percent-encoded before they go into a link or a script. The watch page also carries a
 * small script that chooses how to play the film and reports trouble in the `status` paragraph.
 */
#include "tool/gateway/site/site_pages.h"

#include <cmath>
#include <cstdio>

#include "tool/gateway/request_path.h"

namespace halvic::gateway::site {

namespace {

// Joined by appending: GCC 12 warns falsely (-Wrestrict) on a literal + string sum.
std::string Prefixed(std::string_view prefix, std::string_view rest) {
  std::string text;
  text.reserve(prefix.size() + rest.size());
  text.append(prefix).append(rest);
  return text;
}

// WatchPage's script relies on two of these rules: it adds `hidden` to the video when HLS is not
// supported, and writes its messages into `#status`.
constexpr std::string_view kStyle =
    "body{margin:0;background:#111;color:#ddd;font-family:sans-serif}"
    "main{margin:1em}a{color:#8cf}video{display:block;width:100%;max-height:80vh;"
    "background:#000}table{border-collapse:collapse}td,th{padding:.3em .8em;text-align:left;"
    "border-bottom:1px solid #333}code{background:#222;padding:.1em .3em}"
    "#status{color:#fc8}.hidden{display:none}";

// Escapes the title itself, so callers pass plain text; escaping it beforehand would show entities
// in the browser's title. The body and main elements stay open for the caller.
std::string Head(std::string_view title) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += HtmlEscaped(title);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<main>\n";
  return page;
}

constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

// Encoded for the URL first and then escaped for HTML, since the result is used both as an
// attribute and as visible text.
std::string Href(std::string_view path) {
  return HtmlEscaped(Prefixed("/", UrlEncodedPath(path)));
}

// The lines to play a film with other programs. The HTTP URLs are made absolute by the page's
// script, from the address the browser used.
std::string Elsewhere(const WatchFacts& facts, bool hls) {
  std::string html = "<div id=\"elsewhere\">\n<p>Direct URL: <a class=\"absolute\" href=\"";
  // The visible text must be the bare path, because the script builds the absolute URL from the
  // text and not from the href.
  html += Href(facts.path) + "\">" + Href(facts.path) + "</a></p>\n<p>To play it elsewhere:</p>\n";
  html += "<pre><code>mpv <span class=\"absolute\">" + Href(facts.path) + "</span>\n";
  if (hls) {
    const std::string playlist =
        HtmlEscaped(Prefixed("/hls/", UrlEncodedPath(facts.path)) + "/index.m3u8");
    html += "mpv <span class=\"absolute\">" + playlist + "</span>\n";
  }
  // This address is already complete, so it goes without the `absolute` class and the script
  // leaves it alone.
  html +=
      "gst-play-1.0 " + HtmlEscaped(facts.upstream + "/" + facts.path) + "</code></pre>\n</div>\n";
  return html;
}

// Must run after the elements it changes are on the page. Only the link has an href; on a span the
// property is undefined, so just the text changes.
constexpr std::string_view kAbsoluteScript =
    "for (const e of document.querySelectorAll('.absolute')) {"
    " const url = location.origin + e.textContent; e.textContent = url;"
    " if (e.href !== undefined) e.href = url; }\n";

}  // namespace

std::string DurationText(double seconds) {
  // Written as a negation so that NaN is also caught, along with zero and negative values.
  if (!(seconds > 0)) return "unknown";
  // Rounding comes before the split into fields, so 59.6 becomes 60 and prints as "1:00", not
  // "0:60".
  const auto total = static_cast<long>(std::lround(seconds));
  char text[32];
  if (total >= 3600) {
    // 3725 seconds give 1 hour, 3725 / 60 % 60 = 2 minutes and 5 seconds: "1:02:05".
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string SizeText(std::int64_t bytes) {
  if (bytes < 0) return "unknown";
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 bytes are divided once and print as "1.5 KiB". The second test stops at the last unit, so
  // larger sizes stay in TiB with a bigger number.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

std::string FilmListPage(const std::vector<FilmRow>& rows) {
  std::string page = Head("Films");
  page +=
      "<h1>Films</h1>\n<table>\n<tr><th>Title</th><th>Format</th><th>Size</th>"
      "<th>Duration</th><th></th></tr>\n";
  for (const FilmRow& row : rows) {
    const std::string watch = HtmlEscaped(Prefixed("/watch/", UrlEncodedPath(row.path)));
    page +=
        "<tr class=\"film\"><td><a href=\"" + watch + "\">" + HtmlEscaped(row.title) + "</a></td>";
    // The problem spans the format, size and duration columns, whose facts are not known, and an
    // empty cell stands in for the file link, keeping five columns.
    if (!row.found) {
      page += "<td colspan=\"3\">" + HtmlEscaped(row.problem) + "</td><td></td></tr>\n";
      continue;
    }
    page += "<td>" + HtmlEscaped(row.info.format) + "</td><td>" + SizeText(row.info.size) +
            "</td><td>" + DurationText(row.info.duration) + "</td><td><a href=\"" + Href(row.path) +
            "\">file</a></td></tr>\n";
  }
  page += "</table>\n";
  page += kTail;
  return page;
}

std::string ExplainPage() {
  std::string page = Head("halvic gateway");
  // The form sends its field as "/watch?path=...", and Site::Handle looks the value up by that
  // name, so the two must change together.
  page +=
      "<h1>halvic gateway</h1>\n<p>This gateway serves the films of a VOD server over HTTP: "
      "<code>/PATH</code> is the file itself (with byte ranges), <code>/watch/PATH</code> a page "
      "that plays it in the browser, <code>/hls/PATH/index.m3u8</code> an HLS playlist for it.</p>"
      "\n<p>It was started without <code>--index FILE</code>, so it has no list of films to "
      "show. Name one:</p>\n<form action=\"/watch\" method=\"get\"><input name=\"path\" "
      "size=\"50\" placeholder=\"films/example.ts\" autofocus> <button>Watch</button></form>\n";
  page += kTail;
  return page;
}

// Three outcomes: a film with no way to play gets the reason and the lines for other programs, an
// HLS film gets the playlist if the browser can play it, and any other film gets the file itself
// as the video's source.
std::string WatchPage(const WatchFacts& facts) {
  const FilmInfo& info = facts.info;
  std::string page = Head(facts.title);
  page += "<h1>" + HtmlEscaped(facts.title) + "</h1>\n<p id=\"facts\">" + HtmlEscaped(info.format) +
          " &middot; " + DurationText(info.duration) + " &middot; " + SizeText(info.size) +
          " &middot; <a href=\"/\">all films</a></p>\n";
  const bool hls = info.way == PlayWay::kByteRangeHls || info.way == PlayWay::kTranscodedHls;
  if (info.way == PlayWay::kNone) {
    page += "<p id=\"status\">This film cannot be played in a browser: " + HtmlEscaped(info.why) +
            ".</p>\n";
    page += Elsewhere(facts, false);
    page += "<script>\n";
    page += kAbsoluteScript;
    page += "</script>\n";
    page += kTail;
    return page;
  }
  // Percent-encoded paths hold no quote, backslash or '<': safe inside the script's strings.
  const std::string direct = Prefixed("/", UrlEncodedPath(facts.path));
  // Not HTML-escaped, unlike the links: a browser does not decode entities inside a script
  // element, so an escaped path would be requested wrongly.
  const std::string playlist = Prefixed("/hls/", UrlEncodedPath(facts.path)) + "/index.m3u8";
  // The video and the status paragraph come before the script, which looks both up by id as it
  // runs.
  page += "<video id=\"player\" controls preload=\"auto\"></video>\n<p id=\"status\"></p>\n";
  page += Elsewhere(facts, hls);
  page += "<script>\n";
  page += kAbsoluteScript;
  page +=
      "const video = document.getElementById('player');\n"
      "const status = document.getElementById('status');\n"
      "const say = (text) => { status.textContent = text; };\n";
  if (hls) {
    page += "const way = '" +
            std::string(info.way == PlayWay::kByteRangeHls ? "HLS (byte ranges of the file)"
                                                           : "HLS (transcoded to H.264 + AAC)") +
            "';\n";
    // canPlayType answers with an empty string for a type it cannot play, which counts as false
    // and leads to the advice in the else branch.
    page +=
        "if (video.canPlayType('application/vnd.apple.mpegurl')) {\n"
        "  video.dataset.way = 'hls';\n  video.src = '" +
        playlist +
        "';\n"
        "  say('Playing as ' + way + '.');\n"
        "} else {\n  video.dataset.way = 'none';\n  video.classList.add('hidden');\n"
        "  say('This browser cannot play this film: it needs HLS, which this browser does "
        "not play natively. Use the direct URL or one of the lines below.');\n}\n";
  } else {
    page += "video.dataset.way = 'direct';\nvideo.src = '" + direct + "';\n";
  }
  // The 'playing' handler clears only a message that starts with "Wait", the one 'stalled' sets,
  // so the note on how the film is played survives a normal start. Rewording the waiting message
  // means changing that test too.
  page +=
      "video.addEventListener('error', () => {\n"
      "  const e = video.error;\n"
      "  say('The video failed: MediaError ' + (e ? e.code : '?') +"
      " (e && e.message ? ' \"' + e.message + '\"' : '') +"
      " '. Try the direct URL or one of the lines below.');\n});\n"
      "video.addEventListener('stalled', () => { if (!video.error) say('Waiting for "
      "data...'); });\n"
      "video.addEventListener('playing', () => { if (status.textContent.startsWith('Wait'))"
      " say(''); });\n";
  page += "</script>\n";
  page += kTail;
  return page;
}

// `path` is the one that was asked for, so it is escaped before it is shown.
std::string MissingFilmPage(std::string_view path) {
  std::string page = Head("No such film");
  page += "<h1>No such film</h1>\n<p id=\"status\">The server holds no film at <code>" +
          HtmlEscaped(path) + "</code>.</p>\n<p><a href=\"/\">All films</a></p>\n";
  page += kTail;
  return page;
}

// Both arguments are plain text. The title is used twice, escaped once by Head and once here for
// the heading.
std::string TroublePage(std::string_view title, std::string_view text) {
  std::string page = Head(title);
  page += "<h1>" + HtmlEscaped(title) + "</h1>\n<p id=\"status\">" + HtmlEscaped(text) +
          "</p>\n<p><a href=\"/\">All films</a></p>\n";
  page += kTail;
  return page;
}

}  // namespace halvic::gateway::site
