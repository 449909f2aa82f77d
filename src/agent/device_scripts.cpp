/*
 * Wraps the device scripts: outside values go through run_command_args as single arguments, and
 * fixed modes and prompt paths go into shell lines.
 */
#include "agent/device_scripts.h"

#include <cstdio>

#include "agent/command_runner.h"

int save_credentials(const char* tag, const char* ssid, const char* password) {
  // Index 4 is the password among the five arguments.
  return run_command_args({kSaveScript, "1", tag, ssid, password}, 4);
}

int save_mode(int mode) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %d", kSaveScript, mode);
  return run_command(line);
}

int save_firmware_version(const char* version) {
  return run_command_args({kSaveScript, "9", version});
}

int start_softap(const char* ssid, const char* password) {
  return run_command_args({kSoftApScript, "0", ssid, password}, 3);
}

int play_prompt(const char* prompt_path) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %s", kPromptPlayer, prompt_path);
  return run_command(line);
}
