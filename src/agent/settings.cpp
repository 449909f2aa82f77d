// Placeholder until the settings reader lands.
#include "agent/settings.h"

int connect_with_settings() { return 1; }
