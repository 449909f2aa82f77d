#include "common/log.h"

// Must run before any output on stdout or stderr, as setvbuf requires.
void log_init() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}
