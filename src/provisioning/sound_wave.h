// Sound-wave provisioning: the acoustic decoder hears "<ssid>#!#<password>".
#pragma once

inline constexpr const char kCredentialSeparator[] = "#!#";
inline constexpr const char kCaptureDevice[] = "hw:0,0";
inline constexpr const char kMixerCard[] = "default";
inline constexpr int kDecoderMode = 3;

// Body of the sound-wave thread; raises wifi_configing for its whole run.
void* wifi_config_func(void* unused);
// 0 when the decoded network was joined with an address; 1 when the decoder
// gave no text or no address; -1 when the text is unusable.
int sound_wave_receive();
// Splits at the first separator and joins: 0 joined, 1 no address, -1 unusable.
int connect_with_decoded_text(const char* text);
// Writes integer value 0 of a MIXER control of a card: 0 written, -1 failed.
int set_mixer_control(const char* card, const char* name, int value);
