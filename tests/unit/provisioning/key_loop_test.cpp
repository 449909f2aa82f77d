/*
 * Table test of decide_key_action. Each row gives an input event's type, code and value, whether
 * the sound wave or the soft AP is running, and the expected KeyAction. When idle, codes 139 and
 * 103 act only on value 0 and return kHeld for 1 and 2. Events that are not EV_KEY are ignored
 * even when their code matches. While the sound wave runs, 103 is dropped and 139 still toggles.
 * While the soft AP runs, both are dropped.
 */
#include "agent/key_loop.h"

#include <gtest/gtest.h>
#include <linux/input.h>

namespace {

struct KeyCase {
  std::uint16_t type, code;
  std::int32_t value;
  bool sound_wave, softap;
  KeyAction action;
};

TEST(DecideKeyAction, Table) {
  const KeyCase cases[] = {
      // Idle: only releases act.
      {EV_KEY, 139, 1, false, false, KeyAction::kHeld},
      {EV_KEY, 139, 2, false, false, KeyAction::kHeld},
      {EV_KEY, 139, 0, false, false, KeyAction::kToggleSoundWave},
      {EV_KEY, 103, 1, false, false, KeyAction::kHeld},
      {EV_KEY, 103, 0, false, false, KeyAction::kSoftAp},
      {EV_KEY, 28, 0, false, false, KeyAction::kOtherRelease},
      // Not key events: neither printed nor acted on.
      {EV_SYN, 0, 0, false, false, KeyAction::kIgnore},
      {EV_SYN, 139, 0, false, false, KeyAction::kIgnore},
      {EV_MSC, 103, 0, false, false, KeyAction::kIgnore},
      // Sound wave running: only 139 acts.
      {EV_KEY, 103, 0, true, false, KeyAction::kDrop},
      {EV_KEY, 103, 1, true, false, KeyAction::kDrop},
      {EV_KEY, 139, 1, true, false, KeyAction::kHeld},
      {EV_KEY, 139, 0, true, false, KeyAction::kToggleSoundWave},
      // Soft AP running: nothing acts.
      {EV_KEY, 139, 0, false, true, KeyAction::kDrop},
      {EV_KEY, 103, 0, false, true, KeyAction::kDrop},
  };
  // On a mismatch every input of the row is printed, so the failing case can be identified.
  for (const KeyCase& c : cases) {
    EXPECT_EQ(decide_key_action(c.type, c.code, c.value, c.sound_wave, c.softap), c.action)
        << "type " << c.type << " code " << c.code << " value " << c.value << " sw "
        << c.sound_wave << " ap " << c.softap;
  }
}

}  // namespace
