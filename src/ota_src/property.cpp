/*
 * Loads, saves and edits the device's persisted JSON property document. initProperty reads the
 * whole file into a malloc'd text and parses it. setDeviceGuid edits the document and hands it to
 * saveProperty, which prints it compactly and passes the text to replace_file. replace_file makes
 * every system call through a PropertyFileOps table: it writes a sibling ".tmp" file, flushes,
 * closes and renames it, then flushes the containing directory. The global config holds the
 * document between runs of the update flow.
 */
#include "ota_src/property.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/unique_fd.h"

cJSON* config = nullptr;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// Adapter with the fixed three-argument signature the ops table stores; ::open itself is variadic,
// so its address cannot fill that slot directly.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// The directory to flush after the rename: "a/b.property" gives "a", "/x" gives "/", and a bare
// name such as "x" gives ".".
std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loops because write may store fewer bytes than asked. EINTR retries, and any zero or other
// negative result ends with false.
bool write_all(const PropertyFileOps& ops, int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ops.write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes text to a temporary file beside path and renames it into place once it
// is on storage; the directory is flushed last so the rename itself persists.
void replace_file(const char* path, const char* text, const PropertyFileOps& ops) {
  const std::string tmp = std::string(path) + ".tmp";
  int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = write_all(ops, fd, text, std::strlen(text));
  // The data must reach storage before the rename, or a crash could leave the real name pointing
  // at an incomplete file.
  ok = ok && ops.fsync(fd) == 0;
  // close runs even when an earlier step failed, so the descriptor is released on every path, and
  // its result still counts toward ok.
  ok = ops.close(fd) == 0 && ok;
  ok = ok && ops.rename(tmp.c_str(), path) == 0;
  // On any failure the temporary file is removed and the file at path stays as it was.
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  // The directory flush is best effort: an error here leaves the renamed file in place and is not
  // reported.
  int dir = ops.open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return;
  ops.fsync(dir);
  ops.close(dir);
}

}  // namespace

const PropertyFileOps kSystemFileOps = {open_file, ::write, ::fsync, ::close, ::rename};

cJSON* initProperty(const char* path) {
  UniqueFile f(std::fopen(path, "re"));
  // Any failure to open the file yields a fresh empty object rather than null.
  if (!f) return cJSON_CreateObject();

  if (std::fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
  long len = std::ftell(f.get());
  LOG_DEBUG("  len %i \n\n", static_cast<int>(len));
  if (len < 0) return nullptr;

  // One extra byte holds the terminator that cJSON_Parse needs.
  MallocText text(static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1)));
  if (!text) return nullptr;
  std::rewind(f.get());
  size_t got = std::fread(text.get(), 1, static_cast<size_t>(len), f.get());
  // A short read rejects the file instead of parsing a partial text.
  if (got != static_cast<size_t>(len)) return nullptr;
  text.get()[got] = '\0';
  LOG_DEBUG("  init file string %s \n\n", text.get());

  return cJSON_Parse(text.get());
}

void saveProperty(cJSON* doc, const char* path, const PropertyFileOps& ops) {
  MallocText text(cJSON_PrintUnformatted(doc));
  if (!text) return;
  LOG_DEBUG("  save %s \n", text.get());
  replace_file(path, text.get(), ops);
}

void setDeviceGuid(cJSON* doc, const char* guid, const char* path) {
  // Deleting first means the new member is appended last rather than replaced in place.
  if (cJSON_GetObjectItem(doc, "deviceGuid") != nullptr) {
    cJSON_DeleteItemFromObject(doc, "deviceGuid");
  }
  cJSON* item = cJSON_CreateString(guid);
  // When the string cannot be created, the old member is already gone and nothing is saved.
  if (item == nullptr) return;
  cJSON_AddItemToObject(doc, "deviceGuid", item);
  saveProperty(doc, path);
}

char* getDeviceGuid(cJSON* doc) {
  const cJSON* item = cJSON_GetObjectItem(doc, "deviceGuid");
  if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr) return nullptr;
  // The copy outlives later edits or the deletion of the document.
  return strdup(item->valuestring);
}
