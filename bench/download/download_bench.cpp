// Downloads one package the way the update flow does (download thread, then size
// and MD5 verification) and prints the time taken and the peak resident memory.
// usage: download-bench URL DIR SIZE MD5
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/unique_fd.h"
#include "ota_src/download.h"
#include "ota_src/update.h"

namespace {

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long peak_kib() {
  UniqueFile f(std::fopen("/proc/self/status", "re"));
  char line[256];
  while (f && std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) return std::strtol(line + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DIR SIZE MD5\n", argv[0]);
    return 2;
  }
  const double start = now_seconds();
  asyn_download(argv[1], argv[2]);
  std::unique_ptr<char, decltype(&std::free)> file(package_file_path(argv[1], argv[2]), std::free);
  const int verified =
      file ? verify_package(file.get(), static_cast<int32_t>(std::atol(argv[3])), argv[4]) : -1;
  const double elapsed = now_seconds() - start;
  std::printf("seconds %.3f verified %s peak_kib %ld\n", elapsed, verified == 0 ? "yes" : "no",
              peak_kib());
  return verified == 0 ? 0 : 1;
}
