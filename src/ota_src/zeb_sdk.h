// The device record and the three signed calls to the cloud service:
// registration, sync and update query.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "ota_src/cloud_config.h"

// Eight texts of at most 31 characters each.
struct DeviceIdentity {
  char deviceId[32];
  char name[32];
  char mac[32];
  char vendor[32];
  char firmwareVersion[32];
  char sdkVersion[32];
  char romType[32];
  char deviceClass[32];
};

// The device's identity; the update flow refreshes firmwareVersion.
extern DeviceIdentity device;

struct UpgradeFailure {
  char curVersion[16];
  std::int32_t errcode;
};

// The upgrade-failure report sent with every sync.
extern UpgradeFailure failedInfo;

// The update query's answer; every byte zero until filled.
struct UpdateInfo {
  char packUrl[128];
  char packMD5[64];
  char romType[16];
  std::int32_t packSize;
  char feature[512];
  char detailDesc[1024];
  char curVersion[16];
  char pubTime[64];
  char updatePrompt[1024];
  std::int32_t packType;
  char newVersion[16];
};

// Writes count bytes as lowercase hex pairs and a NUL: out holds 2 * count + 1.
// A count of 0 or less writes nothing.
void hex_encode(const unsigned char* in, char* out, int count);

// SHA-1 of the text's bytes (NUL excluded) as 40 lowercase hex digits and a NUL.
void sha1_hex(const char* text, char (&out)[41]);

// The device description as a new cJSON object (release with cJSON_Delete), or null.
cJSON* device_to_json(const DeviceIdentity* identity);

// The device guid as a malloc'd text, or null.
char* register_device(const DeviceIdentity* identity);
// 1 when the service answered "success", else 0. failure may be null.
int sync_device(const char* guid, const DeviceIdentity* identity, const UpgradeFailure* failure);
// A malloc'd record, or null; *next_query_time takes the answer's "nextQueryTime".
UpdateInfo* get_update_info(const char* guid, const DeviceIdentity* identity,
                            std::int64_t* next_query_time);

// The readers of the calls' answer texts, without any network: the guid of a
// registration answer (malloc'd, or null), 1 when a sync answer says "success" (else
// 0), and the record of an update-query answer (malloc'd, or null; *next_query_time
// takes the answer's "nextQueryTime" when present and next_query_time is not null).
char* read_register_answer(const char* answer);
int read_sync_answer(const char* answer);
UpdateInfo* read_update_answer(const char* answer, std::int64_t* next_query_time);

// The same calls with the settings given (null: the call fails).
char* register_device_with(const CloudSettings* settings, const DeviceIdentity* identity);
int sync_device_with(const CloudSettings* settings, const char* guid,
                     const DeviceIdentity* identity, const UpgradeFailure* failure);
UpdateInfo* get_update_info_with(const CloudSettings* settings, const char* guid,
                                 const DeviceIdentity* identity, std::int64_t* next_query_time);
