// The device's persisted cloud identity: a small JSON object holding the device
// guid, in "./mydevice.property".
#pragma once

#include <sys/types.h>

#include <cstddef>

struct cJSON;

inline constexpr const char kPropertyPath[] = "./mydevice.property";

// The document the update flow loaded last; it keeps it until its next run.
extern cJSON* config;

// The document (owned by the caller; release with cJSON_Delete): an empty object
// when the file does not exist, null when it exists but cannot be read or parsed.
cJSON* initProperty(const char* path = kPropertyPath);

// Rewrites the file with the document's compact text. The new text goes to a
// temporary file beside it that is flushed and then renamed over the old one, so
// an interrupted save leaves either the old or the new document, never a torn one.
// Left alone when the temporary file cannot be written.
// ops: the system calls of a save, replaceable so tests can fail any one of them.
struct PropertyFileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};
extern const PropertyFileOps kSystemFileOps;
void saveProperty(cJSON* doc, const char* path = kPropertyPath,
                  const PropertyFileOps& ops = kSystemFileOps);

// Replaces the "deviceGuid" member (matched in any letter case) with a string
// member holding a copy of guid, added last, and saves the document.
void setDeviceGuid(cJSON* doc, const char* guid, const char* path = kPropertyPath);

// A malloc'd copy of the "deviceGuid" text (release with free()), or null when the
// member is missing or holds no string.
char* getDeviceGuid(cJSON* doc);
