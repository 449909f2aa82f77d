// The provisioning message handler: one JSON request from the phone in, the
// credentials to the device script, one fixed JSON reply out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char kProvisionLogTag[] = "smart_ap_station";

// Largest ssid, password or type accepted (the fields hold one more byte).
inline constexpr std::size_t kCredentialFieldSize = 128;

// Handles one received text. 0: credentials stored, reply sent, *conn_fd closed
// and set to -1. -1: nothing stored, nothing sent, *conn_fd left open.
int process_clientx(int* conn_fd, char* text, int received);

// save.sh 1 "unknown" <ssid> <password>, then save.sh 4. Always 0.
int save_ap_infox(const char* ssid, const char* password, const char* type);

// The device-script calls save_ap_infox makes; tests replace them.
struct CredentialScripts {
  int (*save_credentials)(const char* tag, const char* ssid, const char* password);
  int (*save_mode)(int mode);
};
extern CredentialScripts g_credential_scripts;

// The text with the value of every "password" member replaced by kSecretMask.
// Reads only text (no terminator needed); copes with broken or cut-off JSON.
std::string mask_password_json(std::string_view text);
