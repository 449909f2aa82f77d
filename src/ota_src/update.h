// The update flow: ask the cloud service for a firmware update, download and
// verify the package, then write its images to flash and reboot.
#pragma once

#include <cstdint>

#include "agent/settings.h"

// Scratch directory of the flow, removed at the start of every run.
inline constexpr const char kDownloadDir[] = "/tmp/ota_update_vivazedivevir";

// Looks for a firmware update and installs it; returns, or ends in a reboot.
void ota_update_and_install();

// Registers when needed, syncs, queries and, when a package is offered, downloads
// and verifies it and records its version. 0 when a verified package waits in the
// download directory, -1 otherwise (nothing to install included).
int ota_update();

// Line 15 of the settings file into version (32 bytes: at most 31 characters, the
// line break cut off). Left unchanged when the file or the line is missing.
void read_firmware_version(char* version, const char* settings_path = kSettingsPath);

// save.sh 9 <version>, the version one argument.
void record_new_version(const char* version);

// 0 when the file at path is exactly expected_size bytes long and its MD5 digest
// in hex equals expected_md5 (letters in any case), else -1.
int verify_package(const char* path, int32_t expected_size, const char* expected_md5);

// 0 when the zip archive's entries all stay inside the directory it is unpacked
// into: no absolute name, no ".." component, no symbolic link. -1 for such an
// entry, or when the archive's directory cannot be read.
int check_archive_entries(const char* archive_path);
