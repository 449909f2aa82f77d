// The key thread: key releases start and stop provisioning.
#pragma once

// Starts the detached key thread: 0 when it runs, -1 when creation failed.
int start_key_thread();
