// Placeholder until the decoder lands: never decodes anything.
#include "platform/swift_decode.h"

extern "C" int swift_decode_start(char*, const char*, int) { return -1; }
extern "C" int swift_decode_shutdown(int) { return 0; }
extern "C" int swift_decode_reset(int) { return 0; }
