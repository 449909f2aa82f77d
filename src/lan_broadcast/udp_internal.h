// Helpers shared by the service frame and its two threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstring>

#include "common/log.h"

#define UDP_LOG(fmt, ...) LOG_TAGGED("smart_udp", fmt, ##__VA_ARGS__)
#define UDP_LOG_AS(func, fmt, ...) LOG_TAGGED_AS("smart_udp", func, fmt, ##__VA_ARGS__)

// strerror is not thread-safe; the GNU strerror_r returns the text to use.
inline const char* udp_error_text(int err, char* buf, std::size_t len) {
  return strerror_r(err, buf, len);
}

// Creates a joinable thread with a 1 MiB stack; the pthread_create error code.
int udp_create_thread(pthread_t* tid, void* (*body)(void*), void* arg);
