/* Halvic: the library's result codes in one table.
 *
 * Each row: the code, its name in halvic.h, the kind of failure a host reports it as, the HTTP
 * status a gateway answers with, and a short English description. The library's own text for a
 * code (GBK) is Halvic_GetErrorMessage(code). Hosts expand the table with a macro of their own:
 *
 *   #define ROW(code, name, kind, http, english) case code: return english;
 *   switch (c) { HALVIC_RESULT_CODES(ROW) }
 */
#ifndef HALVIC_RESULTS_H
#define HALVIC_RESULTS_H

/* The kinds a host tells apart (exception classes, GStreamer error codes, exit statuses). */
#define HALVIC_KIND_OK 0
#define HALVIC_KIND_TIMEOUT 1
#define HALVIC_KIND_NOT_FOUND 2
#define HALVIC_KIND_INVALID_URI 3
#define HALVIC_KIND_CONNECT 4
#define HALVIC_KIND_SERVER_FULL 5
#define HALVIC_KIND_OTHER 6

/* X(code, name, kind, http_status, english) */
#define HALVIC_RESULT_CODES(X)                                                                  \
  X(0, ERR_OK, HALVIC_KIND_OK, 200, "success")                                                  \
  X(1, ERR_TIMEOUT, HALVIC_KIND_TIMEOUT, 504, "the server did not answer in time")              \
  X(2, ERR_INVALID_PARAM, HALVIC_KIND_NOT_FOUND, 404,                                           \
    "no such file on the server")                                                               \
  X(3, ERR_INVALID_URI, HALVIC_KIND_INVALID_URI, 400,                                           \
    "not a stream URI (vodu://HOST[:PORT]/PATH or vodm://HOST[:PORT]/PATH)")                     \
  X(4, ERR_CONNECT, HALVIC_KIND_CONNECT, 502, "cannot connect to the server, or the connection broke") \
  X(5, ERR_NO_PORT, HALVIC_KIND_CONNECT, 502, "no local port to connect from")                  \
  X(8, ERR_SERVER_FULL, HALVIC_KIND_SERVER_FULL, 503, "the server is full")

#endif /* HALVIC_RESULTS_H */
