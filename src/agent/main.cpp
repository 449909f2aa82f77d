/*
 * Joins the stored network and updates, or plays the not-joined prompt; the key thread then takes
 * over while main pauses.
 */
#include <unistd.h>

#include "agent/device_scripts.h"
#include "agent/key_loop.h"
#include "agent/settings.h"
#include "common/log.h"
#include "ota_src/update.h"

int main() {
  log_init();
  if (connect_with_settings() == 0) {
    ota_update_and_install();
  } else {
    play_prompt(kPromptNotJoined);
  }
  start_key_thread();
  for (;;) pause();
}
