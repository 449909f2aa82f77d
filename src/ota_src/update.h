// The update flow as the rest of the agent calls it.
#pragma once

// Looks for a firmware update and installs it; returns, or ends in a reboot.
void ota_update_and_install();
