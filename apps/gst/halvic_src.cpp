#include "halvic_src.h"

#include <halvic.h>
#include <halvic_stream.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "element_errors.h"
#include "read_window.h"
#include "stream_detail.h"

GST_DEBUG_CATEGORY_STATIC(halvic_src_debug);
#define GST_CAT_DEFAULT halvic_src_debug

namespace {

using halvic::gst::PostError;
using halvic::gst::PostOpenError;
using halvic::gst::ResourceErrorFor;
using halvic::gst::StreamDetail;
using Clock = std::chrono::steady_clock;

constexpr guint kDefaultTimeoutSeconds = 15;
// Each read of the stream waits at most this long, so that a flush or a stop is seen soon; the
// `timeout` property counts such waits up to its own limit.
constexpr std::int32_t kReadWaitMs = 200;
// A buffer holds up to this much where the stream has no frame size (or basesrc's block size
// where that is larger). What the stream has received is merged into it, however small the
// server's frames.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kMostFrameBytes = 256 * 1024;

enum { PROP_0, PROP_LOCATION, PROP_DETAIL, PROP_TIMEOUT, PROP_STATS };

// In pull mode: the bytes kept behind where the stream stands, and how far ahead a read may be
// and still be reached by reading on rather than by moving the stream there.
constexpr std::size_t kWindowBytes = 2 * 1024 * 1024;
constexpr guint64 kReadOnBytes = 2 * 1024 * 1024;
// A read this little before the window steps back, as a demuxer scanning backwards for a key
// frame or a clock reference does: the stream moves some such steps earlier still, so the next
// steps need no move.
constexpr guint64 kStepBackBytes = 256 * 1024;
constexpr guint64 kStepsAhead = 4;
// Pull mode: each buffer added to the window holds at least this much (unless the stream ends
// first), so a server's tiny frames never make the window a heap of tiny buffers.
constexpr std::size_t kWindowPieceBytes = 16 * 1024;

// What start() learns and create() and do_seek() use; replaced whole by start() and stop().
struct SrcState {
  Halvic_Stream* stream = nullptr;
  std::string detail_text;
  StreamDetail detail;
  GstCaps* caps = nullptr;
  guint64 position = 0;                          // push mode: byte offset of the next buffer
  std::optional<std::int32_t> seek_failure;      // push mode: the code of a seek that failed
  halvic::gst::ReadWindow window{kWindowBytes};  // pull mode
  bool stream_lost = false;  // pull mode: a move failed, the next read tries again
  guint64 last_read = 0;     // pull mode: the offset of the last read
  // The stream's counters as they stood after the last read or seek: the stream itself is used
  // by one thread at a time, the property is read from any. Guarded by the element's lock.
  Halvic_StreamStats stats{};

  SrcState() = default;
  SrcState(const SrcState&) = delete;
  SrcState& operator=(const SrcState&) = delete;
  ~SrcState() {
    if (caps != nullptr) gst_caps_unref(caps);
    // Waits for the library's threads.
    Halvic_StreamClose(stream);
  }
};

}  // namespace

struct _GstHalvicSrc {
  GstBaseSrc parent;
  // Guards location, timeout and the state pointer against property calls, queries and unlock,
  // which come from other threads.
  GMutex lock;
  gchar* location;
  guint timeout;
  SrcState* state;
  // Whether the location allows pull mode, as asked before the start: -1 not known yet.
  int probed_pull;
  // Set by unlock(), cleared by unlock_stop(): a read waiting for the stream gives up.
  gint flushing;
};

static void gst_halvic_src_uri_handler_init(gpointer iface, gpointer data);

// GObject's type macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(GstHalvicSrc, gst_halvic_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              gst_halvic_src_uri_handler_init));
#pragma GCC diagnostic pop

namespace {

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstHalvicSrc* Self(gpointer object) {
  return reinterpret_cast<GstHalvicSrc*>(object);
}

bool IsHalvicUri(const gchar* uri) {
  gchar* protocol = gst_uri_get_protocol(uri);
  const bool ok =
      protocol != nullptr && (g_strcmp0(protocol, "vodu") == 0 || g_strcmp0(protocol, "vodm") == 0);
  g_free(protocol);
  return ok;
}

gboolean SetLocation(GstHalvicSrc* src, const gchar* uri, GError** error) {
  GstState state = GST_STATE_NULL;
  GST_OBJECT_LOCK(src);
  state = GST_STATE(src);
  GST_OBJECT_UNLOCK(src);
  if (state != GST_STATE_NULL && state != GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                "The location can only be changed in the NULL or READY state");
    return FALSE;
  }
  if (uri != nullptr && !IsHalvicUri(uri)) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
                "Not a vodu:// or vodm:// URI: %s", uri);
    return FALSE;
  }
  g_mutex_lock(&src->lock);
  g_free(src->location);
  src->location = g_strdup(uri);
  src->probed_pull = -1;
  g_mutex_unlock(&src->lock);
  return TRUE;
}

std::string Location(GstHalvicSrc* src) {
  g_mutex_lock(&src->lock);
  std::string uri = src->location != nullptr ? src->location : "";
  g_mutex_unlock(&src->lock);
  return uri;
}

// --- GstBaseSrc ---

gboolean Start(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  const std::string uri = Location(src);
  if (uri.empty()) {
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("No location set"), (nullptr));
    return FALSE;
  }
  auto state = std::make_unique<SrcState>();
  std::int32_t code = ERR_OK;
  state->stream = Halvic_StreamOpen(uri.c_str(), kReadWaitMs, &code);
  if (state->stream == nullptr) {
    PostOpenError(GST_ELEMENT(src), uri, code, "Halvic_StreamOpen");
    return FALSE;
  }
  if (const char* detail = Halvic_StreamDetail(state->stream)) state->detail_text = detail;
  state->stats.size = sizeof state->stats;
  Halvic_StreamGetStats(state->stream, &state->stats);
  state->detail = halvic::gst::ParseStreamDetail(state->detail_text);
  if (const char* caps = halvic::gst::ContainerCaps(state->detail.container)) {
    state->caps = gst_caps_from_string(caps);
  }
  GST_INFO_OBJECT(src, "opened %s: %s", uri.c_str(), state->detail_text.c_str());
  g_mutex_lock(&src->lock);
  delete src->state;
  src->state = state.release();
  g_mutex_unlock(&src->lock);
  return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  SrcState* state = src->state;
  src->state = nullptr;
  src->probed_pull = -1;
  g_mutex_unlock(&src->lock);
  // Closing waits for the library's threads: done outside the element's lock.
  delete state;
  return TRUE;
}

GstCaps* GetCaps(GstBaseSrc* base, GstCaps* filter) {
  GstHalvicSrc* src = Self(base);
  GstCaps* caps = nullptr;
  g_mutex_lock(&src->lock);
  if (src->state != nullptr && src->state->caps != nullptr) caps = gst_caps_ref(src->state->caps);
  g_mutex_unlock(&src->lock);
  if (caps == nullptr) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Queries may come from any thread, also while stop() replaces the state.
gboolean GetSize(GstBaseSrc* base, guint64* size) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  const bool known = src->state != nullptr && src->state->detail.size.has_value();
  if (known) *size = *src->state->detail.size;
  g_mutex_unlock(&src->lock);
  return known;
}

// Random access needs the size, which bounds the reads, and the frame size, which maps any offset
// to a frame.
bool RandomAccess(const StreamDetail& detail) {
  return detail.size.has_value() && detail.frame_size.has_value();
}

// Downstream asks before the element has started (typefind does, while the pipeline goes to
// PAUSED): then the stream's detail text is asked for on a client of its own, once until the
// next stop. A failure answers push mode, in which start() reports it.
bool CanPull(GstHalvicSrc* src) {
  g_mutex_lock(&src->lock);
  const bool started = src->state != nullptr;
  const int known = started ? RandomAccess(src->state->detail) : src->probed_pull;
  g_mutex_unlock(&src->lock);
  if (known >= 0) return known != 0;
  const std::string uri = Location(src);
  if (uri.empty()) return false;
  std::int32_t code = ERR_OK;
  Halvic_Stream* stream = Halvic_StreamOpen(uri.c_str(), kReadWaitMs, &code);
  if (stream == nullptr) return false;
  const char* detail = Halvic_StreamDetail(stream);
  const std::string text = detail != nullptr ? detail : "";
  Halvic_StreamClose(stream);
  GST_DEBUG_OBJECT(src, "asked for the detail text before the start: %s", text.c_str());
  const bool random = RandomAccess(halvic::gst::ParseStreamDetail(text));
  g_mutex_lock(&src->lock);
  if (src->state == nullptr) src->probed_pull = random;
  g_mutex_unlock(&src->lock);
  return random;
}

gboolean Query(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) != GST_QUERY_SCHEDULING) {
    return GST_BASE_SRC_CLASS(gst_halvic_src_parent_class)->query(base, query);
  }
  const bool pull = CanPull(Self(base));
  gst_query_set_scheduling(
      query, pull ? GST_SCHEDULING_FLAG_SEEKABLE : GST_SCHEDULING_FLAG_SEQUENTIAL, 1, -1, 0);
  gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
  if (pull) gst_query_add_scheduling_mode(query, GST_PAD_MODE_PULL);
  return TRUE;
}

gboolean IsSeekable(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  const bool seekable = src->state != nullptr && src->state->detail.frame_size.has_value();
  g_mutex_unlock(&src->lock);
  return seekable;
}

bool Reachable(const SrcState& state, guint64 offset) {
  return state.detail.frame_size && (!state.detail.size || offset <= *state.detail.size) &&
         offset / *state.detail.frame_size <= std::numeric_limits<std::uint32_t>::max();
}

bool Flushing(GstHalvicSrc* src) {
  return g_atomic_int_get(&src->flushing) != 0;
}

enum class Got { kData, kEnd, kFlushing, kFailed };

// The stream's next bytes in a new buffer of `capacity` bytes, filled with at least `at_least`
// unless the stream ends, fails or is flushed first (`at_least` 0: whatever came in one read).
// Bytes read are always given, even when what ended the filling is reported only by the next
// call: the stream's position has moved past them. `silence` (0: none) bounds a wait without a
// byte; a failure leaves its code in `*code`.
Got ReadPiece(GstHalvicSrc* src, SrcState* state, std::size_t capacity, std::size_t at_least,
              std::chrono::seconds silence, GstBuffer** out, std::int32_t* code) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, capacity, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::size_t filled = 0;
  Got got = Got::kData;
  auto last_byte = Clock::now();
  while (filled == 0 || filled < at_least) {
    if (Flushing(src)) {
      got = Got::kFlushing;
      break;
    }
    std::uint32_t n = 0;
    const std::size_t room =
        std::min<std::size_t>(capacity - filled, std::numeric_limits<std::uint32_t>::max());
    *code =
        Halvic_StreamRead(state->stream, map.data + filled, static_cast<std::uint32_t>(room), &n);
    if (*code == ERR_OK && n == 0) {
      got = Got::kEnd;
      break;
    }
    if (*code == ERR_OK) {
      filled += n;
      last_byte = Clock::now();
      continue;
    }
    // A wait of the stream's own ran out: the flag and the property are looked at again.
    if (*code == ERR_TIMEOUT && (silence.count() == 0 || Clock::now() - last_byte < silence)) {
      continue;
    }
    got = Got::kFailed;
    break;
  }
  gst_buffer_unmap(buffer, &map);
  if (filled == 0) {
    gst_buffer_unref(buffer);
    return got;
  }
  gst_buffer_set_size(buffer, static_cast<gssize>(filled));
  *out = buffer;
  return Got::kData;
}

// Moves the stream to `offset`: the next bytes read are the ones from there.
std::int32_t MoveTo(GstHalvicSrc* src, SrcState* state, guint64 offset) {
  GST_DEBUG_OBJECT(src, "moving the stream to byte %" G_GUINT64_FORMAT, offset);
  return Halvic_StreamSeek(state->stream, offset);
}

// On the thread that uses the stream, after it did.
void NoteStats(GstHalvicSrc* src, SrcState* state) {
  Halvic_StreamStats stats{};
  stats.size = sizeof stats;
  if (Halvic_StreamGetStats(state->stream, &stats) != ERR_OK) return;
  g_mutex_lock(&src->lock);
  state->stats = stats;
  g_mutex_unlock(&src->lock);
}

bool Pulling(GstBaseSrc* base) {
  return GST_PAD_MODE(GST_BASE_SRC_PAD(base)) == GST_PAD_MODE_PULL;
}

// Push mode only: in pull mode each read names its own offset.
gboolean DoSeek(GstBaseSrc* base, GstSegment* segment) {
  GstHalvicSrc* src = Self(base);
  SrcState* state = src->state;
  if (state == nullptr || segment->format != GST_FORMAT_BYTES) return FALSE;
  if (Pulling(base)) return TRUE;
  const guint64 offset = segment->start;
  if (offset == state->position && !state->seek_failure) return TRUE;  // already there
  if (!Reachable(*state, offset)) return FALSE;
  // The output starts at the offset, whether or not the move succeeded.
  state->position = offset;
  const std::int32_t code = MoveTo(src, state, offset);
  NoteStats(src, state);
  if (code != ERR_OK) {
    GST_WARNING_OBJECT(src, "seek to byte %" G_GUINT64_FORMAT " failed: code %d", offset, code);
    // create() reports this as the stream's error.
    state->seek_failure = code;
    return FALSE;
  }
  state->seek_failure.reset();
  return TRUE;
}

gboolean Unlock(GstBaseSrc* base) {
  g_atomic_int_set(&Self(base)->flushing, 1);
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
  g_atomic_int_set(&Self(base)->flushing, 0);
  return TRUE;
}

// A stream that failed while it was read: it broke, made no progress, or stayed silent.
GstFlowReturn StreamError(GstHalvicSrc* src, std::int32_t code, guint64 position,
                          std::chrono::seconds silence) {
  if (code == ERR_TIMEOUT) {
    PostError(GST_ELEMENT(src), GST_RESOURCE_ERROR_READ,
              g_strdup_printf("No data from the server for %u s at byte %" G_GUINT64_FORMAT,
                              static_cast<unsigned>(silence.count()), position),
              "Halvic_StreamRead", code, __func__, __LINE__);
  } else {
    PostError(GST_ELEMENT(src), GST_RESOURCE_ERROR_READ,
              g_strdup_printf("The connection to the server broke, or the server made no "
                              "progress, at byte %" G_GUINT64_FORMAT,
                              position),
              "Halvic_StreamRead", code, __func__, __LINE__);
  }
  return GST_FLOW_ERROR;
}

// A stream that cannot be moved is a failed seek in push mode and a failed read in pull mode,
// unless the kind of the code says more (a file gone, a server full).
GstFlowReturn MoveError(GstHalvicSrc* src, std::int32_t code, guint64 offset,
                        GstResourceError instead_of_open_read) {
  GstResourceError kind = ResourceErrorFor(code);
  if (kind == GST_RESOURCE_ERROR_OPEN_READ) kind = instead_of_open_read;
  PostError(GST_ELEMENT(src), kind,
            g_strdup_printf("Could not move the stream to byte %" G_GUINT64_FORMAT, offset),
            "Halvic_StreamSeek", code, __func__, __LINE__);
  return GST_FLOW_ERROR;
}

// Push mode: the stream's next bytes, from where the last buffer or a byte seek left off.
GstFlowReturn CreateNext(GstHalvicSrc* src, SrcState* state, guint length,
                         std::chrono::seconds silence, GstBuffer** out) {
  if (state->seek_failure) {
    return MoveError(src, *state->seek_failure, state->position, GST_RESOURCE_ERROR_SEEK);
  }
  GstBuffer* buffer = nullptr;
  std::int32_t code = ERR_OK;
  // A frame's worth, as a demuxer would see the stream's own pieces, or the block size asked.
  // The frame size is the server's word: never more than a frame can hold.
  const std::size_t capacity = std::max<std::size_t>(
      length,
      std::min<std::uint64_t>(state->detail.frame_size.value_or(kReadBytes), kMostFrameBytes));
  switch (ReadPiece(src, state, capacity, 0, silence, &buffer, &code)) {
    case Got::kData:
      break;
    case Got::kEnd:
      GST_DEBUG_OBJECT(src, "end of stream at byte %" G_GUINT64_FORMAT, state->position);
      return GST_FLOW_EOS;
    case Got::kFlushing:
      return GST_FLOW_FLUSHING;
    case Got::kFailed:
      return StreamError(src, code, state->position, silence);
  }
  const gsize size = gst_buffer_get_size(buffer);
  GST_BUFFER_OFFSET(buffer) = state->position;
  GST_BUFFER_OFFSET_END(buffer) = state->position + size;
  state->position += size;
  *out = buffer;
  return GST_FLOW_OK;
}

// Pull mode: `length` bytes at `offset` (basesrc has cut the length at the size). A read in the
// window or a little ahead of it is served from the stream as it stands; for any other offset
// the stream moves to the start of its frame, or a little before where the read steps back, and
// the bytes before the offset are kept in the window for the reads that go back a little.
GstFlowReturn CreateAt(GstHalvicSrc* src, SrcState* state, guint64 offset, guint length,
                       std::chrono::seconds silence, GstBuffer** out) {
  halvic::gst::ReadWindow& window = state->window;
  const bool near = offset >= window.begin() && offset <= window.end() + kReadOnBytes;
  if (state->stream_lost || !near) {
    if (!Reachable(*state, offset)) return GST_FLOW_EOS;
    guint64 start = offset;
    const guint64 step = state->last_read - offset;  // back from the last read
    if (!state->stream_lost && offset < state->last_read && step <= kStepBackBytes) {
      start -= std::min(offset, kStepsAhead * step);
    }
    start -= start % *state->detail.frame_size;
    window.Reset(start);
    const std::int32_t code = MoveTo(src, state, start);
    state->stream_lost = code != ERR_OK;
    if (state->stream_lost) return MoveError(src, code, offset, GST_RESOURCE_ERROR_READ);
  }
  state->last_read = offset;
  const guint64 wanted_end = offset + length;
  while (window.end() < wanted_end) {
    GstBuffer* piece = nullptr;
    std::int32_t code = ERR_OK;
    const auto needed = static_cast<std::size_t>(wanted_end - window.end());
    const Got got = ReadPiece(src, state, std::max(needed, kReadBytes),
                              std::max(needed, kWindowPieceBytes), silence, &piece, &code);
    if (got == Got::kEnd) break;
    if (got == Got::kFlushing) return GST_FLOW_FLUSHING;
    if (got == Got::kFailed) {
      // The window no longer continues where the stream stands: the next read moves it.
      state->stream_lost = true;
      return StreamError(src, code, window.end(), silence);
    }
    window.Append(piece, offset);
  }
  if (window.end() <= offset) {
    GST_DEBUG_OBJECT(src, "end of stream at byte %" G_GUINT64_FORMAT, window.end());
    return GST_FLOW_EOS;
  }
  // Short only where the stream ended first.
  const auto available = static_cast<std::size_t>(std::min(wanted_end, window.end()) - offset);
  GstBuffer* buffer = window.Take(offset, available);
  if (*out == nullptr) {
    *out = buffer;
    return GST_FLOW_OK;
  }
  // Downstream gave a buffer to fill.
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  const gsize filled = gst_buffer_fill(*out, 0, map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  gst_buffer_set_size(*out, static_cast<gssize>(filled));
  GST_BUFFER_OFFSET(*out) = offset;
  GST_BUFFER_OFFSET_END(*out) = offset + filled;
  return GST_FLOW_OK;
}

GstFlowReturn Create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  GstHalvicSrc* src = Self(base);
  SrcState* state = src->state;
  if (state == nullptr) return GST_FLOW_FLUSHING;
  g_mutex_lock(&src->lock);
  const std::chrono::seconds silence(src->timeout);
  g_mutex_unlock(&src->lock);
  const GstFlowReturn flow = Pulling(base) ? CreateAt(src, state, offset, length, silence, out)
                                           : CreateNext(src, state, length, silence, out);
  NoteStats(src, state);
  return flow;
}

// --- GObject ---

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  GstHalvicSrc* src = Self(object);
  switch (id) {
    case PROP_LOCATION: {
      GError* error = nullptr;
      if (!SetLocation(src, g_value_get_string(value), &error)) {
        GST_WARNING_OBJECT(src, "%s", error->message);
        g_error_free(error);
      }
      break;
    }
    case PROP_TIMEOUT:
      g_mutex_lock(&src->lock);
      src->timeout = g_value_get_uint(value);
      g_mutex_unlock(&src->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

GstStructure* StatsStructure(const Halvic_StreamStats& stats) {
  return gst_structure_new("halvic-stats", "bytes", G_TYPE_UINT64, guint64{stats.bytes}, "frames",
                           G_TYPE_UINT64, guint64{stats.frames}, "batches", G_TYPE_UINT64,
                           guint64{stats.batches}, "seeks", G_TYPE_UINT64, guint64{stats.seeks},
                           "reconnects", G_TYPE_UINT64, guint64{stats.reconnects}, "stalls",
                           G_TYPE_UINT64, guint64{stats.stalls}, "last-seek-ms", G_TYPE_DOUBLE,
                           stats.last_seek_ms, nullptr);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstHalvicSrc* src = Self(object);
  g_mutex_lock(&src->lock);
  switch (id) {
    case PROP_LOCATION:
      g_value_set_string(value, src->location);
      break;
    case PROP_DETAIL:
      g_value_set_string(value, src->state != nullptr ? src->state->detail_text.c_str() : nullptr);
      break;
    case PROP_TIMEOUT:
      g_value_set_uint(value, src->timeout);
      break;
    case PROP_STATS:
      g_value_take_boxed(value,
                         src->state != nullptr ? StatsStructure(src->state->stats) : nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  g_mutex_unlock(&src->lock);
}

void Finalize(GObject* object) {
  GstHalvicSrc* src = Self(object);
  delete src->state;
  g_free(src->location);
  g_mutex_clear(&src->lock);
  G_OBJECT_CLASS(gst_halvic_src_parent_class)->finalize(object);
}

// --- GstURIHandler ---

GstURIType UriType(GType) {
  return GST_URI_SRC;
}

const gchar* const* UriProtocols(GType) {
  static const gchar* const protocols[] = {"vodu", "vodm", nullptr};
  return protocols;
}

gchar* UriGet(GstURIHandler* handler) {
  GstHalvicSrc* src = Self(handler);
  g_mutex_lock(&src->lock);
  gchar* uri = g_strdup(src->location);
  g_mutex_unlock(&src->lock);
  return uri;
}

gboolean UriSet(GstURIHandler* handler, const gchar* uri, GError** error) {
  return SetLocation(Self(handler), uri, error);
}

}  // namespace

static void gst_halvic_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = UriType;
  handler->get_protocols = UriProtocols;
  handler->get_uri = UriGet;
  handler->set_uri = UriSet;
}

static void gst_halvic_src_class_init(GstHalvicSrcClass* klass) {
  GST_DEBUG_CATEGORY_INIT(halvic_src_debug, "halvicsrc", 0, "Halvic VOD source");
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_LOCATION,
      g_param_spec_string("location", "Location",
                          "The stream's URI: vodu://host[:port]/path or vodm://host[:port]/path",
                          nullptr, flags));
  g_object_class_install_property(
      object_class, PROP_DETAIL,
      g_param_spec_string(
          "detail", "Detail", "The server's stream information text (once the element has started)",
          nullptr, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout",
                        "Seconds without data from the server before the stream is taken as "
                        "broken (0: wait for ever)",
                        0, G_MAXUINT, kDefaultTimeoutSeconds, flags));

  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "The stream's counters (bytes, frames, batches, seeks, reconnects, "
                         "stalls, last-seek-ms), as of the last read or seek; none before the "
                         "start",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Halvic VOD source", "Source/Network",
                                        "Reads a vodu:// or vodm:// stream from a Halvic server",
                                        "Halvic");
  gst_element_class_add_static_pad_template(element_class, &src_template);

  auto* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = Start;
  base_class->stop = Stop;
  base_class->get_caps = GetCaps;
  base_class->get_size = GetSize;
  base_class->is_seekable = IsSeekable;
  base_class->do_seek = DoSeek;
  base_class->unlock = Unlock;
  base_class->unlock_stop = UnlockStop;
  base_class->query = Query;
  base_class->create = Create;
}

static void gst_halvic_src_init(GstHalvicSrc* src) {
  g_mutex_init(&src->lock);
  src->location = nullptr;
  src->timeout = kDefaultTimeoutSeconds;
  src->state = nullptr;
  src->probed_pull = -1;
  src->flushing = 0;
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_BYTES);
}
