/* A C host of the stream API: the result table, a refused open, and null handles. */
#include <halvic_results.h>
#include <halvic_stream.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(int condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "failed: %s\n", what);
  ++failures;
}

#define ROW_KIND(code, name, kind, http, english) \
  expect(Halvic_StreamResultKind(code) == (kind), "the kind of " #name);

int main(void) {
  int32_t code = -1;
  Halvic_StreamStats stats;
  expect(strcmp(Halvic_StreamResultName(ERR_TIMEOUT), "ERR_TIMEOUT") == 0,
         "the name of ERR_TIMEOUT");
  expect(strcmp(Halvic_StreamResultDescription(12345), "unknown result code") == 0,
         "the description of an unknown code");
  HALVIC_RESULT_CODES(ROW_KIND)
  /* Not a stream URI: refused before anything is sent. */
  expect(Halvic_StreamOpen("http://127.0.0.1/a.ts", 1000, &code) == NULL, "an http URI opens");
  expect(code == ERR_INVALID_URI, "an http URI is ERR_INVALID_URI");
  memset(&stats, 0, sizeof stats);
  stats.size = sizeof stats;
  expect(Halvic_StreamGetStats(NULL, &stats) == ERR_INVALID_PARAM, "stats of no stream");
  expect(Halvic_StreamSize(NULL) == -1, "the size of no stream");
  Halvic_StreamClose(NULL);
  return failures == 0 ? 0 : 1;
}
