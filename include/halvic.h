/* Halvic: client library for a video-on-demand server.
 *
 * One client object per stream: query a file's stream information (which also connects), open
 * it, ask for frames, seek. Frame bytes arrive through the host's FrameCallback on the client's
 * delivery thread; a broken connection is announced to the host's window (Windows) or file
 * descriptor (POSIX). Every function returns a result code; none throws. */
#ifndef HALVIC_H
#define HALVIC_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define HALVIC_VERSION_MAJOR 1
#define HALVIC_VERSION_MINOR 0
#define HALVIC_VERSION_PATCH 0
#define HALVIC_VERSION_TWEAK 1

#if defined(_WIN32)
#if defined(HALVIC_BUILDING)
#define HALVIC_API __declspec(dllexport)
#elif defined(HALVIC_STATIC)
#define HALVIC_API
#else
#define HALVIC_API __declspec(dllimport)
#endif
/* The host's window: an HWND. */
typedef struct HWND__* HALVIC_WINDOW;
#else
#define HALVIC_API __attribute__((visibility("default")))
/* The host's notice descriptor (a pipe or socket its event loop watches); below 1: none. */
typedef intptr_t HALVIC_WINDOW;

/* Written whole, by one write(), to the host's descriptor when a connection breaks. */
typedef struct HalvicNotice {
  uint32_t message;  /* the message number given to Halvic_ConnectByURI */
  uint32_t reserved; /* 0 */
  uint64_t wparam;   /* 1 */
  int64_t lparam;    /* 0 */
} HalvicNotice;
#endif

/* Result codes. Negative codes are JRTPLIB error numbers. */
#define ERR_OK 0
#define ERR_TIMEOUT 1
#define ERR_INVALID_PARAM 2
#define ERR_INVALID_URI 3
#define ERR_CONNECT 4
#define ERR_NO_PORT 5
#define ERR_SERVER_FULL 8

/* The most Halvic_QueryStreamInfo writes into its text buffer, terminator included. */
#define HALVIC_DETAIL_MAX 260

typedef enum HALVIC_StreamType {
  HALVIC_STREAM_UNKNOWN = 0,
  HALVIC_STREAM_FILE = 2, /* the type the library reports for every file */
  HALVIC_STREAM_TYPE_MAX = 0x7FFFFFFF
} HALVIC_StreamType;

/* What the end of a batch reaches the frame callback as: these bytes, without a terminator. */
#define HALVIC_FRAME_END_TEXT "Phyde Frame End"
#define HALVIC_FRAME_END_LENGTH 15

/* Frame bytes (valid only during the call), or the HALVIC_FRAME_END_LENGTH bytes of
 * HALVIC_FRAME_END_TEXT at the end of a batch. Runs on the client's delivery thread. */
typedef void (*FrameCallback)(void* user, unsigned char* data, uint32_t length);

#ifdef __cplusplus
class Halvic_Stub;
extern "C" {
#else
typedef struct Halvic_Stub Halvic_Stub;
#endif

HALVIC_API Halvic_Stub* Halvic_Create(void);
HALVIC_API int32_t Halvic_SetCallback(Halvic_Stub* stub, FrameCallback callback, void* user);
/* Stores the flag and returns it. The flag lets the library destroy the client when it is told
 * of a disconnect through the class's OnDisconnected, which this version never raises: nothing
 * a host can observe follows from it. */
HALVIC_API int32_t Halvic_SetAutoDestroy(Halvic_Stub* stub, int32_t flag);
/* `text` receives at most HALVIC_DETAIL_MAX bytes. */
HALVIC_API int32_t Halvic_QueryStreamInfo(Halvic_Stub* stub, const char* uri,
                                          HALVIC_StreamType* type, char* text);
HALVIC_API int32_t Halvic_ConnectByURI(Halvic_Stub* stub, const char* uri, HALVIC_WINDOW window,
                                       uint32_t message);
HALVIC_API bool Halvic_IsConnected(Halvic_Stub* stub);
HALVIC_API int32_t Halvic_GetStreamType(Halvic_Stub* stub, HALVIC_StreamType* type);
HALVIC_API const char* Halvic_GetStreamDetail(Halvic_Stub* stub);
HALVIC_API int32_t Halvic_AskForNextFrames(Halvic_Stub* stub);
HALVIC_API int32_t Halvic_SetPos(Halvic_Stub* stub, uint32_t position);
/* Play and Pause send nothing and change nothing: ERR_OK in every state, a NULL handle
 * included. The host paces a stream with Halvic_AskForNextFrames. */
HALVIC_API int32_t Halvic_Play(Halvic_Stub* stub);
HALVIC_API int32_t Halvic_Pause(Halvic_Stub* stub);
HALVIC_API int32_t Halvic_Disconnect(Halvic_Stub* stub);
HALVIC_API void Halvic_Destroy(Halvic_Stub* stub);
/* GBK text for the library's codes; JRTPLIB's English description for negative codes (codes
 * below -1024 beyond the first 256 such codes all get "Unknown error code"). Never NULL; each
 * pointer stays valid and its text unchanged while the library is loaded, so several may be
 * printed side by side. Safe from any thread. */
HALVIC_API const char* Halvic_GetErrorMessage(int32_t code);

#ifdef __cplusplus
} /* extern "C" */

#include <memory>
#include <string>

namespace halvic {
class ClientCore;
class StubAccess;
}  // namespace halvic

struct StreamInfo {
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::string detail;
};

/* The client object, for hosts that link against the class. Not copyable. Commands of one
 * client are issued one at a time.
 *
 * Unlike the flat functions, the class ties a host to the library's C++ ABI: StreamInfo holds a
 * std::string that GetFileInfo assigns inside the library, and the class has a vtable and a
 * std::unique_ptr member, so a host of the class must be built with the same compiler and
 * standard library (and its settings) as the DLL or .so. A host that cannot promise that uses
 * the flat functions, whose types are C's. */
class HALVIC_API Halvic_Stub {
 public:
  Halvic_Stub();
  Halvic_Stub(const Halvic_Stub&) = delete;
  Halvic_Stub& operator=(const Halvic_Stub&) = delete;

  int32_t SetCallback(FrameCallback callback, void* user);
  int32_t GetFileInfo(const char* host, const char* port, const char* path, StreamInfo* info);
  int32_t Connect(const char* text, HALVIC_WINDOW window, uint32_t message);
  int32_t AskForNextFrames();
  int32_t SetPos(uint32_t position);
  int32_t Play();
  int32_t Pause();
  int32_t Disconnect();
  bool IsConnected() const;
  int32_t GetStreamType(HALVIC_StreamType* type) const;
  const char* GetStreamDetail() const;

  /* The transport's receive callback; `user` is the client. */
  static void OnReceiveData(const uint8_t* data, uint32_t length, void* user);

 private:
  friend class halvic::ClientCore;
  friend class halvic::StubAccess;

  virtual void OnDisconnected();
  virtual void OnFrameData(void* data, uint32_t length);

 public:
  /* Virtual, after the two notifications so their slots stay first: a derived client is
   * destroyed whole, also when the library releases it through this class. */
  virtual ~Halvic_Stub();

 private:
  std::unique_ptr<halvic::ClientCore> core_;
};
#endif /* __cplusplus */

#endif /* HALVIC_H */
