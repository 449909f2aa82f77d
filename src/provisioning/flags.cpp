/*
 * Defines the provisioning flags and sound-wave thread handle, zero-initialised at startup.
 */
#include "provisioning/flags.h"

std::atomic<std::uint8_t> wifi_configing{0};
std::atomic<std::uint8_t> softap_wifi_configing{0};
pthread_t wifi_config_pthread{};
