/*
 * Runs the over-the-air firmware update. ota_update loads the property document into the global
 * config, reads the current version, registers the device when no guid is stored, syncs, queries
 * for an update and fetches it. fetch_package downloads into kDownloadDir, checks the file's size
 * and MD5, and records the new version. ota_update_and_install clears that directory first. On
 * success it unzips only after check_archive_entries passes for every archive, writes the kernel
 * and rootfs images to their flash partitions through shell commands, and reboots.
 */
#include "ota_src/update.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_runner.h"
#include "agent/device_scripts.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "ota_src/download.h"
#include "ota_src/property.h"
#include "ota_src/zeb_sdk.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using UniqueText = std::unique_ptr<char, FreeDeleter>;
using UniqueInfo = std::unique_ptr<UpdateInfo, FreeDeleter>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// Image names looked for in the download directory after unzipping, each paired with the partition
// it is written to.
constexpr char kKernelImage[] = "uImage";
constexpr char kKernelPartition[] = "/dev/mtd1";
constexpr char kRootfsImage[] = "rootfs.squashfs";
constexpr char kRootfsPartition[] = "/dev/mtd2";

bool is_directory(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// ---- zip central directory ----

constexpr uint32_t kEndOfDirSig = 0x06054b50;
constexpr uint32_t kDirEntrySig = 0x02014b50;
constexpr size_t kEndOfDirSize = 22;
constexpr size_t kDirEntrySize = 46;
constexpr size_t kMaxZipComment = 0xffff;

// Zip fields are little-endian: the bytes 0x34 0x12 give 0x1234.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// pread at explicit offsets leaves the file position alone. The loop covers short reads, and end
// of file before n bytes counts as failure.
bool read_at(int fd, int64_t offset, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// An entry name that unpacks inside the target directory: relative, and no
// component that climbs ("\" counts as a separator, as some archivers write it).
bool name_stays_inside(std::string_view name) {
  // An embedded NUL would cut the name short when it is later used as a C path.
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  size_t start = 0;
  // Uses <= so the piece after the last separator is checked too. Example: "a/../b" splits into
  // "a", "..", "b" and fails, while "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_symlink_entry(uint32_t external_attributes) {
  // The Unix file mode sits in the high 16 bits of the external attributes.
  return ((external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Whether every *.zip the shell pattern of the unpack command matches is safe.
bool archives_safe(const char* dir) {
  std::unique_ptr<DIR, DirClose> d(opendir(dir));
  // A missing directory holds no archives, so unzipping may go ahead.
  if (!d) return true;  // nothing to unpack
  bool safe = true;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name(e->d_name);
    // Names starting with '.' are skipped, as the shell glob skips them. "fw.zip" is checked;
    // ".x.zip" and "zip" are not.
    if (name.empty() || name.front() == '.' || name.size() < 4 ||
        name.substr(name.size() - 4) != ".zip") {
      continue;
    }
    const std::string path = std::string(dir) + "/" + e->d_name;
    // Scanning continues after a refusal so that every refused archive is logged.
    if (check_archive_entries(path.c_str()) != 0) {
      LOG_PLAIN("unzip refused: %s has an entry that leaves %s\n", path.c_str(), dir);
      safe = false;
    }
  }
  return safe;
}

void flash_image(const char* image, const char* partition) {
  const std::string path = std::string(kDownloadDir) + "/" + image;
  // A missing image is skipped, so its partition is neither erased nor written.
  if (!exists(path.c_str())) return;
  char line[256];
  // The partition is erased before the image is copied onto it with cat.
  std::snprintf(line, sizeof line, "flash_eraseall %s", partition);
  run_command(line);
  std::snprintf(line, sizeof line, "cat %s > %s", path.c_str(), partition);
  run_command(line);
}

void print_update_info(const UpdateInfo& info, int64_t next_query_time) {
  LOG_PLAIN(
      "packUrl %s\npackMD5 %s\nromType %s\npackSize %d\nfeature %s\ndetailDesc %s\n"
      "curVersion %s\npubTime %s\nupdatePrompt %s\npackType %d\nnewVersion %s\n",
      info.packUrl, info.packMD5, info.romType, static_cast<int>(info.packSize), info.feature,
      info.detailDesc, info.curVersion, info.pubTime, info.updatePrompt,
      static_cast<int>(info.packType), info.newVersion);
  LOG_PLAIN(" next query time %lld \n", static_cast<long long>(next_query_time));
}

// Download, verify and record the offered package.
int fetch_package(const UpdateInfo& info) {
  asyn_download(info.packUrl, kDownloadDir);
  LOG_PLAIN("\ndownload img finish!!\n");
  // The download's result is not used; a missing directory is the first sign that it failed.
  if (!is_directory(kDownloadDir)) return -1;
  UniqueText package(package_file_path(info.packUrl, kDownloadDir));
  if (!package || verify_package(package.get(), info.packSize, info.packMD5) != 0) return -1;
  // The version is recorded only after both the size and the MD5 match.
  record_new_version(info.newVersion);
  return 0;
}

}  // namespace

int check_archive_entries(const char* archive_path) {
  UniqueFd fd(open(archive_path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return -1;
  const int64_t size = st.st_size;
  // A file smaller than one end record cannot hold a zip directory.
  if (size < static_cast<int64_t>(kEndOfDirSize)) return -1;

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const int64_t tail_len = std::min<int64_t>(size, kEndOfDirSize + kMaxZipComment);
  std::vector<unsigned char> tail(static_cast<size_t>(tail_len));
  if (!read_at(fd.get(), size - tail_len, tail.data(), tail.size())) return -1;
  int64_t end_at = -1;
  // Searching backward from the last possible start finds the end record nearest the end of the
  // file. Example: a 100-byte file gives tail_len 100, and the search starts at i = 78.
  for (int64_t i = tail_len - static_cast<int64_t>(kEndOfDirSize); i >= 0; --i) {
    if (le32(&tail[static_cast<size_t>(i)]) == kEndOfDirSig) {
      end_at = i;
      break;
    }
  }
  if (end_at < 0) return -1;
  const unsigned char* end = &tail[static_cast<size_t>(end_at)];
  // The end record holds the total entry count at offset 10, the directory size at 12 and the
  // directory offset at 16.
  const uint16_t entries = le16(end + 10);
  const uint32_t dir_size = le32(end + 12);
  const uint32_t dir_offset = le32(end + 16);
  // Split and 64-bit archives are not firmware packages we accept.
  if (le16(end + 4) != 0 || le16(end + 6) != 0 || entries == 0xffff || dir_size == 0xffffffff ||
      dir_offset == 0xffffffff) {
    return -1;
  }
  // An archive with bytes in front of it (as unzip tolerates) shifts every offset.
  const int64_t shift = (size - tail_len + end_at) - (int64_t{dir_offset} + dir_size);
  // Example: an end record found at file offset 1100, with a 100-byte directory at stored offset
  // 900, gives shift 100, so the directory is read from 1000. A negative shift means the stated
  // directory would run past the end record.
  if (shift < 0) return -1;

  int64_t at = int64_t{dir_offset} + shift;
  unsigned char fixed[kDirEntrySize];
  std::string name;
  for (uint32_t i = 0; i < entries; ++i) {
    // Every entry must begin with the directory entry signature; a mismatch means the count or the
    // offsets are wrong.
    if (!read_at(fd.get(), at, fixed, sizeof fixed) || le32(fixed) != kDirEntrySig) return -1;
    // The name length is at offset 28, the extra length at 30, the comment length at 32 and the
    // external attributes at 38. The name follows the 46 fixed bytes.
    const uint16_t name_len = le16(fixed + 28);
    name.resize(name_len);
    if (!read_at(fd.get(), at + static_cast<int64_t>(kDirEntrySize),
                 reinterpret_cast<unsigned char*>(name.data()), name_len)) {
      return -1;
    }
    if (!name_stays_inside(name) || is_symlink_entry(le32(fixed + 38))) return -1;
    // The next entry starts after the fixed part, the name, the extra field and the comment.
    at += static_cast<int64_t>(kDirEntrySize) + name_len + le16(fixed + 30) + le16(fixed + 32);
  }
  return 0;
}

int verify_package(const char* path, int32_t expected_size, const char* expected_md5) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // The sizes are compared as 64-bit values, so a negative expected_size never matches.
  if (static_cast<int64_t>(st.st_size) != int64_t{expected_size}) return -1;

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  std::vector<unsigned char> chunk(64 * 1024);
  for (;;) {
    ssize_t got = read(fd.get(), chunk.data(), chunk.size());
    // EINTR retries the read; a zero-byte read ends the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(got)) != 1) return -1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) return -1;
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned int i = 0; i < digest_len; ++i) {
    // Writes two lowercase hex digits per byte; strcasecmp then also accepts an uppercase expected
    // value.
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(digest[i]));
  }
  hex[2 * digest_len] = '\0';
  return strcasecmp(hex, expected_md5) == 0 ? 0 : -1;
}

void read_firmware_version(char* version, const char* settings_path) {
  UniqueFile f(std::fopen(settings_path, "re"));
  if (!f) return;
  for (int line = 0; line < 14; ++line) {
    int c;
    while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
    }
    if (c == EOF) return;
  }
  char line[32];
  // fgets keeps at most 31 characters; a longer line is cut there.
  if (std::fgets(line, sizeof line, f.get()) == nullptr) return;
  line[std::strcspn(line, "\n")] = '\0';
  // Copies all 32 bytes of line, terminator included, so the caller's buffer must hold 32 bytes.
  std::memcpy(version, line, sizeof line);
}

void record_new_version(const char* version) { save_firmware_version(version); }

int ota_update() {
  // Releases the previous run's document before loading a fresh one; config keeps the new one
  // after this returns.
  cJSON_Delete(config);
  config = initProperty();
  if (config == nullptr) {
    LOG_DEBUG("  init property failed \n");
    return -1;
  }
  UniqueText guid(getDeviceGuid(config));

  // The version read here is part of the identity sent by sync and query.
  read_firmware_version(device.firmwareVersion);
  LOG_PLAIN("curren version: %s\n", device.firmwareVersion);

  // Registration happens only when no guid is stored. The new guid is saved so that later runs
  // skip this step.
  if (!guid) {
    guid.reset(register_device(&device));
    if (!guid) {
      LOG_PLAIN("register_device error !!!");
      return -1;
    }
    setDeviceGuid(config, guid.get());
  }

  // sync_device returns 1 on success, so 0 here is failure.
  if (sync_device(guid.get(), &device, &failedInfo) == 0) {
    LOG_PLAIN("sync device error !!!");
    return -1;
  }

  int64_t next_query_time = 0;
  UniqueInfo info(get_update_info(guid.get(), &device, &next_query_time));
  if (!info) {
    std::perror("updateInfo error!");
    return -1;
  }
  // A success answer offering no package (size 0, or no data member) means the device is already
  // current.
  if (info->packSize <= 0) {
    std::perror("The version is newest!");
    return -1;
  }

  LOG_PLAIN("have new version to update--------------\n");
  play_prompt(kPromptUpdateOffered);
  print_update_info(*info, next_query_time);
  return fetch_package(*info);
}

void ota_update_and_install() {
  char line[256];
  // The same command text is reused below to clear the directory after a failed fetch.
  std::snprintf(line, sizeof line, "rm -rf %s", kDownloadDir);
  run_command(line);

  if (ota_update() != 0) {
    std::perror("get image fail!");
    // An unverified package is of no use, and one that never ended fills /tmp,
    // which the next join needs for its own files: it goes now, not next run.
    if (is_directory(kDownloadDir)) run_command(line);
    return;
  }

  // Unpacked only when no entry can land outside the download directory.
  if (archives_safe(kDownloadDir)) {
    // The shell expands the same *.zip pattern that archives_safe checked. When an archive is
    // refused, flashing still runs for any image already present.
    std::snprintf(line, sizeof line, "unzip %s/*.zip -d %s", kDownloadDir, kDownloadDir);
    run_command(line);
  }
  // The kernel is written first, then the root file system; each is skipped when its image is
  // absent.
  flash_image(kKernelImage, kKernelPartition);
  flash_image(kRootfsImage, kRootfsPartition);

  play_prompt(kPromptUpdateDone);
  // The reboot runs even when neither image was written.
  run_command("reboot");
}
