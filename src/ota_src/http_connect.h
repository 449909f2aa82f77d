// The connection opener and the request exchange with the cloud service.
#pragma once

// Time limits of one exchange. Resolving and connecting each have their own
// limit; every send and every receive of an exchange has io_ms.
struct NetLimits {
  int resolve_ms;
  int connect_ms;
  int io_ms;
};
inline constexpr NetLimits kNetLimits = {20000, 20000, 30000};

// The largest answer body an exchange accepts.
inline constexpr int kMaxBodyBytes = 1024 * 1024;

// Resolves host and port (the port text is the resolver's service name; null
// is accepted) and returns a connected TCP socket, close-on-exec and blocking,
// with no send or receive time limit set; or -1. Only the first resolved
// address is tried.
// Every later send and receive on fd gives up after limit_ms.
void set_socket_time_limits(int fd, int limit_ms);

int open_connection(const char* host, const char* port);
int open_connection(const char* host, const char* port, const NetLimits& limits);

// Sends the request text unchanged on a fresh connection, reads the answer's
// header block and exactly Content-Length body bytes, and returns the body as a
// malloc'd NUL-terminated text (release with free()), or null.
char* execute_request(const char* host, const char* port, const char* request);
char* execute_request(const char* host, const char* port, const char* request,
                      const NetLimits& limits);
