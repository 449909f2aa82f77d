// The agent's four log styles. Every macro flushes, so a line reaches its
// destination (file, pipe, console) as it is written, even without a line end:
// the device may reboot or the process may end right after it.
//
// No log line may carry a Wi-Fi password or the signing secret: pass
// kSecretMask (or mask_password_json for a received text) in their place.
#pragma once

#include <cstdio>

// A module whose file name differs from the module path the logs name (the
// downloader lives beside the exchange but logs as it) defines LOG_MODULE_PATH
// before including this header.
#ifndef LOG_MODULE_PATH
#define LOG_MODULE_PATH __FILE__
#endif

// Bare fixed messages on standard output, with or without a line end.
#define LOG_PLAIN(...)          \
  do {                          \
    std::printf(__VA_ARGS__);   \
    std::fflush(stdout);        \
  } while (0)

// "[D/<tag>] <function>,line:<n>: <message>\n" on standard output.
#define LOG_TAGGED(tag, fmt, ...)                                                 \
  do {                                                                            \
    std::printf("[D/%s] %s,line:%d: " fmt "\n", tag, __func__, __LINE__,          \
                ##__VA_ARGS__);                                                   \
    std::fflush(stdout);                                                          \
  } while (0)

// Same, with a function name given explicitly (a helper that logs for its caller).
#define LOG_TAGGED_AS(tag, func, fmt, ...)                                        \
  do {                                                                            \
    std::printf("[D/%s] %s,line:%d: " fmt "\n", tag, func, __LINE__,              \
                ##__VA_ARGS__);                                                   \
    std::fflush(stdout);                                                          \
  } while (0)

// "DEBUG <module path> (in function '<function>'):<n>: <message>" on standard error.
#define LOG_DEBUG(fmt, ...)                                                       \
  do {                                                                            \
    std::fprintf(stderr, "DEBUG %s (in function '%s'):%d: " fmt, LOG_MODULE_PATH, \
                 __func__, __LINE__, ##__VA_ARGS__);                              \
    std::fflush(stderr);                                                          \
  } while (0)

// "<source file> <line><rest>" traces of the cloud client, on standard output.
#define LOG_TRACE(fmt, ...)                                                       \
  do {                                                                            \
    std::printf("%s %d" fmt, __FILE__, __LINE__, ##__VA_ARGS__);                  \
    std::fflush(stdout);                                                          \
  } while (0)

// What stands in a log line where a password would be.
inline constexpr const char kSecretMask[] = "******";

// Makes stdout line-buffered and stderr unbuffered whatever they are connected to.
void log_init();
