/* A C host: makes a client, reads an error text, asks whether it is connected, ends it. */
#include <halvic.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  Halvic_Stub* stub = Halvic_Create();
  if (stub == NULL) {
    fputs("Halvic_Create gave no client\n", stderr);
    return 1;
  }
  int failed = 0;
  /* GBK for "invalid URI". */
  if (strcmp(Halvic_GetErrorMessage(ERR_INVALID_URI),
             "\xCE\xDE\xD0\xA7"
             "URI") != 0) {
    fputs("Halvic_GetErrorMessage(3) is not the GBK text for an invalid URI\n", stderr);
    failed = 1;
  }
  if (Halvic_IsConnected(stub)) {
    fputs("a new client says it is connected\n", stderr);
    failed = 1;
  }
  Halvic_Destroy(stub);
  return failed;
}
