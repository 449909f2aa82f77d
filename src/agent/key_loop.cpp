/*
 * A thread reads key events and turns releases into provisioning: one key toggles the sound-wave
 * thread, the other starts the soft-AP run. decide_key_action is a pure choice from the event and
 * two running flags. key_ev_loop_func takes those flags from wifi_configing and
 * softap_wifi_configing, which it shares with the provisioning code. toggle_sound_wave either
 * stops the running decoder and waits, or raises the flag and starts a detached thread.
 */
#include "agent/key_loop.h"

#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"
#include "platform/swift_decode.h"
#include "provisioning/flags.h"
#include "provisioning/softap.h"
#include "provisioning/sound_wave.h"

namespace {

void sleep_ms(unsigned ms) { ::usleep(ms * 1000); }

}  // namespace

KeyAction decide_key_action(std::uint16_t type, std::uint16_t code, std::int32_t value,
                            bool sound_wave_running, bool softap_running) {
  if (type != EV_KEY) return KeyAction::kIgnore;
  // The order of the checks matters: a soft-AP run drops every key, while a sound-wave run drops
  // all but its own key, so that key can still stop it.
  if (softap_running) return KeyAction::kDrop;
  if (sound_wave_running && code != kKeySoundWave) return KeyAction::kDrop;
  // A press (1) or a repeat (2) yields kHeld; only a release (0) acts, for example a release of
  // 139 yields kToggleSoundWave.
  if (value != 0) return KeyAction::kHeld;
  if (code == kKeySoundWave) return KeyAction::kToggleSoundWave;
  if (code == kKeySoftAp) return KeyAction::kSoftAp;
  return KeyAction::kOtherRelease;
}

int toggle_sound_wave() {
  if (wifi_configing.load() != 0) {
    // Asks the decoder to end, polls every 500 ms until wifi_configing drops to 0, then resets the
    // decoder for the next run.
    swift_decode_shutdown(kDecoderMode);
    while (wifi_configing.load() != 0) {
      sleep_ms(500);
      LOG_PLAIN("wait wifi config pthread exit!!!");
    }
    swift_decode_reset(kDecoderMode);
    return 1;
  }
  // Raised here as well as by the thread itself, so that a key read before the
  // new thread has run can neither start a second sound-wave thread nor a
  // soft-AP run beside it.
  wifi_configing.store(1);
  int rc = pthread_create(&wifi_config_pthread, nullptr, wifi_config_func, nullptr);
  if (rc != 0) {
    wifi_configing.store(0);
    LOG_PLAIN("Create wifi config pthread failed: %s.\n", std::strerror(rc));
    return -1;
  }
  pthread_detach(wifi_config_pthread);
  return 0;
}

void* key_ev_loop_func(void*) {
  UniqueFd fd(::open(kKeyDevicePath, O_RDONLY | O_CLOEXEC));
  // FD_SET on a descriptor at or above FD_SETSIZE would write past the fd_set, so such a
  // descriptor ends the process like a failed open.
  if (!fd.valid() || fd.get() >= FD_SETSIZE) {
    LOG_PLAIN("open key event0 err!");
    std::exit(1);
  }
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd.get(), &readable);
    int n = ::select(fd.get() + 1, &readable, nullptr, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("select\n");
      std::exit(1);
    }
    if (n == 0 || !FD_ISSET(fd.get(), &readable)) {
      sleep_ms(1);
      continue;
    }
    input_event ev{};
    ssize_t got = ::read(fd.get(), &ev, sizeof ev);
    // Short reads and non-key events such as sync reports are skipped before anything is printed.
    if (got != static_cast<ssize_t>(sizeof ev) || ev.type != EV_KEY) continue;
    LOG_PLAIN("key code:%d value:%d\n", ev.code, ev.value);
    switch (decide_key_action(ev.type, ev.code, ev.value, wifi_configing.load() != 0,
                              softap_wifi_configing.load() != 0)) {
      case KeyAction::kIgnore:
      case KeyAction::kDrop:
        continue;
      case KeyAction::kHeld:
      case KeyAction::kOtherRelease:
        break;
      case KeyAction::kToggleSoundWave:
        // The result is not checked; a failed creation has already lowered the flag again and
        // logged.
        toggle_sound_wave();
        break;
      case KeyAction::kSoftAp:
        softap_wifi_config();
        break;
    }
    sleep_ms(1);
  }
}

int start_key_thread() {
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, key_ev_loop_func, nullptr);
  if (rc != 0) {
    LOG_PLAIN("Create key event loop pthread failed: %s.\n", std::strerror(rc));
    return -1;
  }
  pthread_detach(thread);
  return 0;
}
