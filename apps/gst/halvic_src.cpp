#include "halvic_src.h"

#include <halvic.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "element_errors.h"
#include "stream_detail.h"
#include "stream_reader.h"

GST_DEBUG_CATEGORY_STATIC(halvic_src_debug);
#define GST_CAT_DEFAULT halvic_src_debug

namespace {

using halvic::gst::PostError;
using halvic::gst::PostOpenError;
using halvic::gst::ResourceErrorFor;
using halvic::gst::StreamDetail;
using halvic::gst::StreamReader;

// Bytes queued and expected from the batches on their way, beyond which the element stops asking
// the server for more; at most one batch more can arrive.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr guint kDefaultTimeoutSeconds = 15;

enum { PROP_0, PROP_LOCATION, PROP_DETAIL, PROP_TIMEOUT };

// What start() learns and create() and do_seek() use; replaced whole by start() and stop().
struct SrcState {
  StreamReader reader{kMaxQueuedBytes};
  std::string detail_text;
  StreamDetail detail;
  GstCaps* caps = nullptr;
  guint64 position = 0;  // byte offset of the next buffer
  std::optional<StreamReader::OpenResult> seek_failure;

  ~SrcState() {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};

}  // namespace

struct _GstHalvicSrc {
  GstPushSrc parent;
  // Guards location, timeout and the state pointer against property calls, queries and unlock,
  // which come from other threads.
  GMutex lock;
  gchar* location;
  guint timeout;
  SrcState* state;
};

static void gst_halvic_src_uri_handler_init(gpointer iface, gpointer data);

// GObject's type macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(GstHalvicSrc, gst_halvic_src, GST_TYPE_PUSH_SRC,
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
  const StreamReader::OpenResult result = state->reader.Open(uri, 0, 0, false, &state->detail_text);
  if (result.code != ERR_OK) {
    PostOpenError(GST_ELEMENT(src), uri, result.code, result.step);
    return FALSE;
  }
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

gboolean IsSeekable(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  const bool seekable = src->state != nullptr && src->state->detail.frame_size.has_value();
  g_mutex_unlock(&src->lock);
  return seekable;
}

gboolean DoSeek(GstBaseSrc* base, GstSegment* segment) {
  GstHalvicSrc* src = Self(base);
  SrcState* state = src->state;
  if (state == nullptr || segment->format != GST_FORMAT_BYTES) return FALSE;
  const guint64 offset = segment->start;
  if (offset == state->position) return TRUE;  // the queue already continues from there
  if (!state->detail.frame_size) return FALSE;
  if (state->detail.size && offset > *state->detail.size) return FALSE;
  const std::uint64_t frame_size = *state->detail.frame_size;
  const std::uint64_t frame = offset / frame_size;
  if (frame > std::numeric_limits<std::uint32_t>::max()) return FALSE;
  GST_DEBUG_OBJECT(src, "seek to byte %" G_GUINT64_FORMAT ": frame %" G_GUINT64_FORMAT, offset,
                   static_cast<guint64>(frame));
  std::string detail;
  const StreamReader::OpenResult result = state->reader.Open(
      Location(src), static_cast<std::uint32_t>(frame), offset % frame_size, true, &detail);
  state->position = offset;
  if (result.code != ERR_OK) {
    GST_WARNING_OBJECT(src, "seek to byte %" G_GUINT64_FORMAT " failed: %s returned %d", offset,
                       result.step, result.code);
    // The old stream is closed: create() reports this as the stream's error.
    state->seek_failure = result;
    return FALSE;
  }
  state->seek_failure.reset();
  return TRUE;
}

gboolean Unlock(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  if (src->state != nullptr) src->state->reader.SetFlushing(true);
  g_mutex_unlock(&src->lock);
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
  GstHalvicSrc* src = Self(base);
  g_mutex_lock(&src->lock);
  if (src->state != nullptr) src->state->reader.SetFlushing(false);
  g_mutex_unlock(&src->lock);
  return TRUE;
}

GstFlowReturn Create(GstPushSrc* push, GstBuffer** out) {
  GstHalvicSrc* src = Self(push);
  SrcState* state = src->state;
  if (state == nullptr) return GST_FLOW_FLUSHING;
  g_mutex_lock(&src->lock);
  const std::chrono::seconds silence(src->timeout);
  g_mutex_unlock(&src->lock);
  if (state->seek_failure) {
    const std::int32_t code = state->seek_failure->code;
    GstResourceError kind = ResourceErrorFor(code);
    if (kind == GST_RESOURCE_ERROR_OPEN_READ) kind = GST_RESOURCE_ERROR_SEEK;
    PostError(
        GST_ELEMENT(src), kind,
        g_strdup_printf("Could not reopen the stream at byte %" G_GUINT64_FORMAT, state->position),
        state->seek_failure->step, code, __func__, __LINE__);
    return GST_FLOW_ERROR;
  }
  GstBuffer* buffer = nullptr;
  switch (state->reader.Next(&buffer, silence)) {
    case StreamReader::Status::kData:
      break;
    case StreamReader::Status::kEnd:
      GST_DEBUG_OBJECT(src, "end of stream at byte %" G_GUINT64_FORMAT, state->position);
      return GST_FLOW_EOS;
    case StreamReader::Status::kFlushing:
      return GST_FLOW_FLUSHING;
    case StreamReader::Status::kBroken:
      PostError(GST_ELEMENT(src), GST_RESOURCE_ERROR_READ,
                g_strdup_printf("The connection to the server broke at byte %" G_GUINT64_FORMAT,
                                state->position),
                "Halvic_IsConnected", ERR_CONNECT, __func__, __LINE__);
      return GST_FLOW_ERROR;
    case StreamReader::Status::kSilent:
      PostError(GST_ELEMENT(src), GST_RESOURCE_ERROR_READ,
                g_strdup_printf("No data from the server for %u s at byte %" G_GUINT64_FORMAT,
                                static_cast<unsigned>(silence.count()), state->position),
                "Halvic_AskForNextFrames", ERR_TIMEOUT, __func__, __LINE__);
      return GST_FLOW_ERROR;
  }
  const gsize size = gst_buffer_get_size(buffer);
  GST_BUFFER_OFFSET(buffer) = state->position;
  GST_BUFFER_OFFSET_END(buffer) = state->position + size;
  state->position += size;
  *out = buffer;
  return GST_FLOW_OK;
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
  GST_PUSH_SRC_CLASS(klass)->create = Create;
}

static void gst_halvic_src_init(GstHalvicSrc* src) {
  g_mutex_init(&src->lock);
  src->location = nullptr;
  src->timeout = kDefaultTimeoutSeconds;
  src->state = nullptr;
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_BYTES);
}
