/*
 * Runs one soft-AP provisioning. It raises softap_wifi_configing, starts the access point from the
 * stored settings, sets mode 3 and takes credentials through the provisioning server, then
 * connects and updates, or reports failure.
 */
#include "provisioning/softap.h"

#include "agent/device_scripts.h"
#include "agent/settings.h"
#include "common/log.h"
#include "ota_src/update.h"
#include "provisioning/flags.h"
#include "provisioning/tcp_server.h"

void softap_wifi_config() {
  softap_wifi_configing.store(1);
  const SoftApSettings ap = read_softap_settings();
  start_softap(ap.ssid, ap.password);
  save_mode(3);
  if (tcp_server_runx() != 0) {
    LOG_PLAIN("getting ap information failurei!!!");
  } else if (connect_with_settings() == 0) {
    ota_update_and_install();
  } else {
    play_prompt(kPromptProvisionFailed);
  }
  // Cleared on every outcome, so another provisioning can start afterwards.
  softap_wifi_configing.store(0);
}
