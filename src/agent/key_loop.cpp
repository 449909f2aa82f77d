// Placeholder until provisioning lands: no key thread yet.
#include "agent/key_loop.h"

int start_key_thread() { return 0; }
