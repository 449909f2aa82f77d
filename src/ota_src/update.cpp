// Placeholder until the updater lands: the update flow does nothing yet.
#include "ota_src/update.h"

void ota_update_and_install() {}
