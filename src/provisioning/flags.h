// The two provisioning flags: at most one provisioning runs at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// 1 while a sound-wave thread runs; written by that thread (and raised by the key
// thread just before it creates one), read by the key loop.
extern std::atomic<std::uint8_t> wifi_configing;
// 1 for the whole of a soft-AP provisioning run; key thread only.
extern std::atomic<std::uint8_t> softap_wifi_configing;
// Handle of the last sound-wave thread created.
extern pthread_t wifi_config_pthread;
