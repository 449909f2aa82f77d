// Soft-AP provisioning: the device becomes an access point and a phone hands
// over the credentials through the provisioning server.
#pragma once

// Runs one soft-AP provisioning to its end on the calling (key) thread.
void softap_wifi_config();
