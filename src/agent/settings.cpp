// Placeholder until the settings reader lands.
#include "agent/settings.h"

int connect_with_settings() { return 1; }

SoftApSettings read_softap_settings() { return SoftApSettings{}; }
