// Records the device-script calls the message handler makes instead of running them.
#pragma once

#include <string>
#include <vector>

#include "provisioning/message.h"

// One recorded call. Credential saves are stored with mode 1; mode saves carry their mode and
// empty text fields.
struct ScriptCall {
  std::string tag, ssid, password;
  int mode;
};

inline std::vector<ScriptCall>& script_calls() {
  // A function-local static shared by every test in the binary; use_fake_scripts empties it.
  static std::vector<ScriptCall> calls;
  return calls;
}

inline int fake_save_credentials(const char* tag, const char* ssid, const char* password) {
  script_calls().push_back({tag, ssid, password, 1});
  return 0;
}

inline int fake_save_mode(int mode) {
  script_calls().push_back({"", "", "", mode});
  return 0;
}

inline void use_fake_scripts() {
  script_calls().clear();
  // Points the global g_credential_scripts at the fakes, so the handler records calls instead of
  // running scripts.
  g_credential_scripts = {fake_save_credentials, fake_save_mode};
}

inline constexpr const char kSuccessReply[] =
    "{ \"header\": { \"msg_id\": \"12345\", \"action\": \"put\", \"dev_id\": \"FFFFFF\" }, "
    "\"body\": { \"result_code\": \"0\", \"result_msg\": \"0\" } }";
