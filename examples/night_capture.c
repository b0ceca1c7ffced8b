/* Plays a camera service through the public interface. */
#include <stdio.h>

#include "dusklite.h"

int main(int argc, char** argv) {
  const OrvVersion* version = ORV_DL_GetVersion();
  printf("%s (%s)\n", version->szVersion, version->szBuildDate);
  (void)argc;
  (void)argv;
  return 0;
}
