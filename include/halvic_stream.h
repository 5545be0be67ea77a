/* Halvic stream API: a blocking pull reader over one stream of the VOD server, a file that
 * happens to be remote. Built on halvic.h alone (libhalvic_stream / HalvicStream.dll).
 *
 * Open queries the stream's information and opens it; Read gives its bytes in order from the
 * position, asking the server for batches as it goes; Seek moves the position to a byte offset
 * (where the stream information gives the size and the frame size). Memory per stream is bounded
 * by what it reads ahead (a few MiB), whatever the server sends.
 *
 * Threads: different streams may be used on different threads at once; one stream is used by
 * one thread at a time (its functions are not reentrant for the same stream).
 *
 * Every function returning int32_t returns ERR_OK (0) on success, else one of halvic.h's result
 * codes (see halvic_results.h). No function throws. */
#ifndef HALVIC_STREAM_H
#define HALVIC_STREAM_H

#include <stdint.h>

#include "halvic.h"

#if defined(_WIN32)
#if defined(HALVIC_STREAM_BUILDING)
#define HALVIC_STREAM_API __declspec(dllexport)
#elif defined(HALVIC_STREAM_STATIC)
#define HALVIC_STREAM_API
#else
#define HALVIC_STREAM_API __declspec(dllimport)
#endif
#else
#define HALVIC_STREAM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Halvic_Stream Halvic_Stream;

/* Counters of one stream. The caller sets `size` to sizeof(Halvic_StreamStats) (the size it
 * knows); the library fills that much, so the struct can grow at its end. */
typedef struct Halvic_StreamStats {
  uint32_t size;
  uint32_t reserved;     /* 0 */
  uint64_t bytes;        /* handed to the reader */
  uint64_t frames;       /* frames received */
  uint64_t batches;      /* batches asked for */
  uint64_t seeks;        /* seeks made */
  uint64_t reconnects;   /* connections renewed */
  uint64_t stalls;       /* reads that waited over a second */
  double last_seek_ms;   /* round trip of the last seek, ms; 0 before the first */
} Halvic_StreamStats;

/* Queries and opens `uri` (vodu://HOST[:PORT]/PATH; PORT one to five digits for 1 to 65535).
 * `timeout_ms` bounds each wait for the server: 0 means 15000, -1 waits for ever. The open's
 * query and open requests are waited for by halvic.h for its own fixed second each; one that
 * goes unanswered is asked again (once on the same connection, then on a fresh one) until
 * `timeout_ms` has passed, so an open that times out takes about `timeout_ms`, up to one such
 * second more, and never less than one second, however short `timeout_ms` is. NULL on failure,
 * with *result (when not NULL) set to the code: ERR_TIMEOUT, ERR_INVALID_PARAM (no such file),
 * ERR_INVALID_URI, ERR_CONNECT, ERR_SERVER_FULL. On success *result is ERR_OK. */
HALVIC_STREAM_API Halvic_Stream* Halvic_StreamOpen(const char* uri, int32_t timeout_ms,
                                                   int32_t* result);

/* Up to `size` bytes from the position into `buffer`; *got says how many. At the end of the
 * stream: ERR_OK with *got 0 (and only there). ERR_TIMEOUT when no data came for the time-out,
 * ERR_CONNECT when the connection broke: a broken stream is never reported as its end. */
HALVIC_STREAM_API int32_t Halvic_StreamRead(Halvic_Stream* stream, void* buffer, uint32_t size,
                                            uint32_t* got);

/* Moves the position to `offset` (0 to the size; the size is the end). ERR_INVALID_PARAM where
 * the stream information gives no size or frame size, or past the end. The next read returns
 * exactly the bytes from there. */
HALVIC_STREAM_API int32_t Halvic_StreamSeek(Halvic_Stream* stream, uint64_t offset);

HALVIC_STREAM_API uint64_t Halvic_StreamTell(const Halvic_Stream* stream);
/* The stream's size in bytes, -1 when the stream information gives none. */
HALVIC_STREAM_API int64_t Halvic_StreamSize(const Halvic_Stream* stream);
/* The stream information text as the server gave it (GBK), valid until the stream is closed. */
HALVIC_STREAM_API const char* Halvic_StreamDetail(const Halvic_Stream* stream);
HALVIC_STREAM_API int32_t Halvic_StreamGetStats(const Halvic_Stream* stream,
                                                Halvic_StreamStats* stats);
/* Ends the stream and frees it; NULL is ignored. */
HALVIC_STREAM_API void Halvic_StreamClose(Halvic_Stream* stream);

/* From halvic_results.h, for hosts that cannot use the C preprocessor (Python): the code's name
 * ("ERR_TIMEOUT"), the HALVIC_KIND_* it belongs to, and its English description. An unknown
 * code has the name "", the kind HALVIC_KIND_OTHER and the description "unknown result code".
 * The texts stay valid and unchanged while the library is loaded. */
HALVIC_STREAM_API const char* Halvic_StreamResultName(int32_t code);
HALVIC_STREAM_API int32_t Halvic_StreamResultKind(int32_t code);
HALVIC_STREAM_API const char* Halvic_StreamResultDescription(int32_t code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HALVIC_STREAM_H */
