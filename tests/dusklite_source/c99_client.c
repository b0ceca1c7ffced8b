/* A camera service in plain C: the header compiles as C99 and the library links. */
#include <stdio.h>
#include <string.h>

#include "dusklite.h"

int main(void) {
  const OrvVersion* version = ORV_DL_GetVersion();
  if (version == NULL || version->lMajor != 6 ||
      strncmp(version->szVersion, "Orvanta_Dusklite_", 17) != 0)
    return 1;
  printf("%s\n", version->szVersion);
  return 0;
}
