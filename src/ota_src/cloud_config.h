// Settings of the cloud client: the API base URL and the request-signing secret.
#pragma once

inline constexpr char kCloudConfigPath[] = "/etc/device-agent/cloud.conf";

// Both texts NUL-terminated. The secret is never printed.
struct CloudSettings {
  char api_base_url[256];
  char signing_secret[128];
};

// Reads "key=value" lines (api_base_url=, signing_secret=) from path. Blanks
// around keys and values are dropped; a line whose first non-blank character
// is '#' is a comment, and so is the rest of a line from a '#' that follows a
// blank. Other keys are ignored. 0 when both settings are present and fit,
// else -1 with one message saying what is wrong.
int read_cloud_settings(const char* path, CloudSettings* out);

// The settings read once per process from kCloudConfigPath, or null when they
// are unusable (reported once, at the first call).
const CloudSettings* cloud_settings();
