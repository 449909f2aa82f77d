// Placeholder until the station link lands.
#include "station/station.h"

int join_network(const char*, const char*, const char*) { return 1; }
