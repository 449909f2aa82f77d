/*
 * Receives Wi-Fi credentials as sound on a worker thread. It opens the codec's microphone path
 * through ALSA mixer controls and blocks in the acoustic decoder until a text arrives. It splits
 * that text at the separator into SSID and password and joins the network, then runs the update or
 * plays the failure prompt. wifi_configing is held at 1 for the whole run.
 */
#include "provisioning/sound_wave.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/device_scripts.h"
#include "common/log.h"
#include "ota_src/update.h"
#include "platform/swift_decode.h"
#include "provisioning/flags.h"
#include "station/station.h"

namespace {

// A mixer element name and the integer written to its first channel.
struct MixerSetting {
  const char* name;
  int value;
};
// Opens the codec's microphone path for the decoder; written in this order.
constexpr MixerSetting kCaptureMixer[] = {
    {"ADC mixer mute for FML", 0},
    {"ADC mixer mute for FMR", 0},
    {"ADC mixer mute for mic", 1},
    {"ADC MIC Boost AMP en", 1},
};

// Matches the decoder's 128-byte output buffer; SSID and password buffers share it, so each keeps
// at most 127 bytes plus the terminator.
constexpr std::size_t kTextSize = 128;

struct CtlClose {
  void operator()(snd_ctl_t* c) const { snd_ctl_close(c); }
};
struct ElemIdFree {
  void operator()(snd_ctl_elem_id_t* p) const { snd_ctl_elem_id_free(p); }
};
struct ElemValueFree {
  void operator()(snd_ctl_elem_value_t* p) const { snd_ctl_elem_value_free(p); }
};

bool has_line_break(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

// Writes value to channel 0 of the named mixer element, opening and closing the control handle on
// each call; returns -1 on any allocation, open or write failure.
int set_mixer_control(const char* card, const char* name, int value) {
  snd_ctl_elem_id_t* raw_id = nullptr;
  if (snd_ctl_elem_id_malloc(&raw_id) < 0) return -1;
  std::unique_ptr<snd_ctl_elem_id_t, ElemIdFree> id(raw_id);
  snd_ctl_elem_id_set_interface(id.get(), SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id.get(), name);  // the field keeps at most 43 characters
  snd_ctl_elem_id_set_numid(id.get(), 0);
  snd_ctl_elem_id_set_device(id.get(), 0);
  snd_ctl_elem_id_set_subdevice(id.get(), 0);
  snd_ctl_elem_id_set_index(id.get(), 0);

  snd_ctl_t* raw_ctl = nullptr;
  int err = snd_ctl_open(&raw_ctl, card, 0);
  if (err < 0) {
    std::fprintf(stderr, "Control %s open error: %s\n", card, snd_strerror(err));
    return -1;
  }
  std::unique_ptr<snd_ctl_t, CtlClose> ctl(raw_ctl);

  snd_ctl_elem_value_t* raw_value = nullptr;
  if (snd_ctl_elem_value_malloc(&raw_value) < 0) return -1;
  std::unique_ptr<snd_ctl_elem_value_t, ElemValueFree> element(raw_value);
  snd_ctl_elem_value_set_id(element.get(), id.get());
  snd_ctl_elem_value_set_integer(element.get(), 0, value);

  err = snd_ctl_elem_write(ctl.get(), element.get());
  if (err < 0) {
    std::fprintf(stderr, "Control %s element write error: %s\n", card, snd_strerror(err));
    return -1;
  }
  return 0;
}

// Text before the first separator is the SSID; everything after it, further separators included,
// is the password. Returns -1 when no separator is present.
int connect_with_decoded_text(const char* text) {
  const char* sep = std::strstr(text, kCredentialSeparator);
  if (sep == nullptr) return -1;
  char ssid[kTextSize] = {};
  char password[kTextSize] = {};
  const std::size_t ssid_len = static_cast<std::size_t>(sep - text);
  const char* rest = sep + std::strlen(kCredentialSeparator);
  const std::size_t password_len = std::strlen(rest);
  // A part of 127 bytes still fits, because the zero-filled arrays supply the terminator that
  // memcpy does not copy.
  if (ssid_len >= sizeof ssid || password_len >= sizeof password) return -1;
  std::memcpy(ssid, text, ssid_len);
  std::memcpy(password, rest, password_len);
  // Such credentials cannot go into the wpa_supplicant configuration.
  if (has_line_break(ssid) || has_line_break(password)) return -1;
  return join_network(ssid, password, kUnknownCredentialTag);
}

int sound_wave_receive() {
  char text[kTextSize] = {};
  // Mixer results are not checked, so decoding is attempted even when a control could not be
  // written.
  for (const MixerSetting& m : kCaptureMixer) set_mixer_control(kMixerCard, m.name, m.value);
  // Blocks until a text decodes or a shutdown makes the decoder return non-zero, which yields 1
  // without joining.
  if (swift_decode_start(text, kCaptureDevice, kDecoderMode) != 0) return 1;
  text[sizeof text - 1] = '\0';  // whatever the decoder left, the text ends here
  // Only the SSID part: the password after the separator is never printed.
  const char* sep = std::strstr(text, kCredentialSeparator);
  // The %.* width is the SSID length when a separator exists, else the whole text length.
  const int shown = static_cast<int>(sep ? static_cast<std::size_t>(sep - text) : std::strlen(text));
  LOG_PLAIN("decode output: %.*s \n", shown, text);
  return connect_with_decoded_text(text);
}

void* wifi_config_func(void*) {
  wifi_configing.store(1);
  if (sound_wave_receive() == 0) {
    ota_update_and_install();
  } else {
    play_prompt(kPromptProvisionFailed);
  }
  // Cleared after success and failure alike, so the key loop sees the thread as finished.
  wifi_configing.store(0);
  return nullptr;
}
