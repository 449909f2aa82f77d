// The device's acoustic decoder, as the agent calls it (C linkage, so a device's
// own closed decoder can be linked in its place).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Listens on the capture device and blocks until a transmission was decoded
// (0, out holds a zero-terminated text of at most 127 bytes; out has 128 bytes)
// or the decoder was shut down (non-zero).
int swift_decode_start(char* out, const char* capture_device, int mode);
// Makes a blocked swift_decode_start return; harmless when none runs.
int swift_decode_shutdown(int mode);
// Readies the decoder for the next start.
int swift_decode_reset(int mode);

#ifdef __cplusplus
}
#endif
