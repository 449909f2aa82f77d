// The key thread: key releases start and stop provisioning.
#pragma once

#include <cstdint>

inline constexpr const char kKeyDevicePath[] = "/dev/input/event0";
inline constexpr std::uint16_t kKeySoundWave = 139;  // KEY_MENU
inline constexpr std::uint16_t kKeySoftAp = 103;     // KEY_UP

// Starts the detached key thread: 0 when it runs, -1 when creation failed.
int start_key_thread();

// The key thread's body: reads key events for ever (ends the process with
// status 1 when the key device cannot be opened or waited on).
void* key_ev_loop_func(void* unused);

// Starts the sound-wave thread (0), or stops the running one (1); -1 when the
// thread could not be created.
int toggle_sound_wave();

// What one event read from the key device leads to.
enum class KeyAction {
  kIgnore,           // not a key event: not printed
  kDrop,             // printed, then dropped at once (a provisioning run owns the keys)
  kHeld,             // printed; a press or repeat: nothing until the release
  kToggleSoundWave,  // printed; release of 139
  kSoftAp,           // printed; release of 103
  kOtherRelease,     // printed; release of a key that starts nothing
};
KeyAction decide_key_action(std::uint16_t type, std::uint16_t code, std::int32_t value,
                            bool sound_wave_running, bool softap_running);
