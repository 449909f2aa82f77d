// Package verification, the archive entry check and the version line.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ota_src/update.h"
#include "test_dir.h"

namespace {

class PackageTest : public ScratchDir {};

// The result is 0 only when the size matches exactly and the MD5 hex matches. The hex matches in
// either letter case, but a trailing blank, an empty digest, a missing file or a directory gives
// -1.
TEST_F(PackageTest, VerifiesSizeAndDigest) {
  write_file(path("abc"), "abc");
  write_file(path("empty"), "");
  const struct {
    const char* file;
    int32_t size;
    const char* md5;
    int result;
  } cases[] = {
      {"abc", 3, "900150983cd24fb0d6963f7d28e17f72", 0},
      {"abc", 3, "900150983CD24FB0D6963F7D28E17F72", 0},
      {"empty", 0, "d41d8cd98f00b204e9800998ecf8427e", 0},
      {"abc", 4, "900150983cd24fb0d6963f7d28e17f72", -1},  // one byte short
      {"abc", 2, "900150983cd24fb0d6963f7d28e17f72", -1},
      {"abc", 3, "900150983cd24fb0d6963f7d28e17f73", -1},
      {"abc", 3, "900150983cd24fb0d6963f7d28e17f72 ", -1},
      {"abc", 3, "", -1},
      {"missing", 3, "900150983cd24fb0d6963f7d28e17f72", -1},
      {".", 0, "d41d8cd98f00b204e9800998ecf8427e", -1},  // a directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_package(path(c.file).c_str(), c.size, c.md5), c.result)
        << c.file << " " << c.size << " " << c.md5;
  }
}

TEST_F(PackageTest, DigestOfAPackageLargerThanOneRead) {
  std::string big(300000, '\0');
  // Byte values cycle through 0 to 250, so the content varies across the file.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  write_file(path("big"), big);
  // md5 of the bytes i % 251 for i < 300000, computed once outside.
  EXPECT_EQ(verify_package(path("big").c_str(), 300000, "34fadf2975834e9a357ec41d3e6df067"), 0);
}

// ---- a minimal stored (uncompressed) zip writer ----

struct Entry {
  std::string name;
  std::string data;
  // Default 0100644, a regular file readable by all and writable by the owner.
  uint32_t mode = 0100644;  // Unix mode in the upper half of the external attributes
};

// Writes little-endian, the byte order of zip header fields.
void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
uint32_t crc32_of(const std::string& d) {
  uint32_t crc = 0xffffffffu;
  for (char ch : d) {
    const auto c = static_cast<unsigned char>(ch);
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for set bits. This is the reflected CRC-32 that zip uses.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes a local header and the data for each entry, while collecting the central directory in
// dir, then appends dir and the end record. Offsets are counted from the end of prefix, so with a
// prefix every stored offset is short by its length, as in archives with a stub in front.
std::string make_zip(const std::vector<Entry>& entries, const std::string& prefix = "") {
  std::string out = prefix, dir;
  for (const Entry& e : entries) {
    const auto offset = static_cast<uint32_t>(out.size() - prefix.size());
    const auto size = static_cast<uint32_t>(e.data.size());
    const auto name_len = static_cast<uint32_t>(e.name.size());
    put32(&out, 0x04034b50);
    put16(&out, 10);
    // Method 0 stores the data uncompressed, so both size fields equal the data length.
    for (int i = 0; i < 4; ++i) put16(&out, 0);  // flags, method, time, date
    put32(&out, crc32_of(e.data));
    put32(&out, size);
    put32(&out, size);
    put16(&out, name_len);
    put16(&out, 0);
    out += e.name + e.data;

    put32(&dir, 0x02014b50);
    // A high byte of 3 marks the entry as made on Unix, so readers take the mode from the top 16
    // bits of the external attributes written below.
    put16(&dir, 0x0300 | 30);  // made on Unix
    put16(&dir, 10);
    for (int i = 0; i < 4; ++i) put16(&dir, 0);
    put32(&dir, crc32_of(e.data));
    put32(&dir, size);
    put32(&dir, size);
    put16(&dir, name_len);
    for (int i = 0; i < 4; ++i) put16(&dir, 0);  // extra, comment, disk, internal
    put32(&dir, e.mode << 16);
    put32(&dir, offset);
    dir += e.name;
  }
  const auto dir_offset = static_cast<uint32_t>(out.size() - prefix.size());
  out += dir;
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, static_cast<uint32_t>(entries.size()));
  put16(&out, static_cast<uint32_t>(entries.size()));
  put32(&out, static_cast<uint32_t>(dir.size()));
  put32(&out, dir_offset);
  // The 7-byte comment keeps the end record from being the last bytes of the file, so a reader
  // must search back for its signature.
  put16(&out, 7);
  out += "comment";
  return out;
}

// An entry is refused if it has a ".." component, whether separated by slash or backslash, an
// absolute path or a symbolic-link mode. Names that only contain dots, such as "..a/b..", pass.
// Non-zip, cut-off or missing files give -1, and an empty archive gives 0.
TEST_F(PackageTest, ArchiveEntriesMustStayInsideTheDirectory) {
  const Entry kernel{"uImage", "K"}, rootfs{"rootfs.squashfs", "R"};
  const struct {
    const char* name;
    std::string archive;
    int result;
  } cases[] = {
      {"both images", make_zip({kernel, rootfs}), 0},
      {"subdirectories", make_zip({{"a/", ""}, {"a/b/c", "x"}, {"..a/b..", "y"}}), 0},
      {"empty archive", make_zip({}), 0},
      {"bytes in front", make_zip({kernel}, "SFX stub"), 0},
      {"parent entry", make_zip({kernel, {"../x", "evil"}}), -1},
      {"parent inside", make_zip({{"a/../../x", "evil"}}), -1},
      {"backslash parent", make_zip({{"a\\..\\..\\x", "evil"}}), -1},
      {"bare parent", make_zip({{"..", ""}}), -1},
      {"absolute", make_zip({{"/etc/x", "evil"}}), -1},
      {"symbolic link", make_zip({{"uImage", "/etc/shadow", 0120777}}), -1},
      {"not a zip", "just some bytes, no central directory here", -1},
      {"truncated", make_zip({kernel, rootfs}).substr(0, 60), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("p.zip"), c.archive);
    EXPECT_EQ(check_archive_entries(path("p.zip").c_str()), c.result);
  }
  EXPECT_EQ(check_archive_entries(path("missing.zip").c_str()), -1);
}

TEST_F(PackageTest, VersionComesFromLine15) {
  const std::string lines14 = "1\nap\npw\ntag\nssid\n" + std::string(40, 'p') +
                              "\n7\n8\n9\n10\n11\n12\n13\n14\n";
  const struct {
    const char* name;
    std::string file;
    std::string version;
  } cases[] = {
      {"plain", lines14 + "1.2.3\n16\n", "1.2.3"},
      {"no line end", lines14 + "1.2.3", "1.2.3"},
      {"blanks kept", lines14 + " 1 .2\n", " 1 .2"},
      {"empty line", lines14 + "\n", ""},
      {"long line cut to 31", lines14 + std::string(40, 'v') + "\n", std::string(31, 'v')},
      {"14 lines", lines14, "0.0.10"},
      {"13 lines and no end", lines14.substr(0, lines14.size() - 1), "0.0.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("config.dat"), c.file);
    // Preset to a default so a read that finds no version visibly leaves the buffer unchanged.
    char version[32] = "0.0.10";
    read_firmware_version(version, path("config.dat").c_str());
    EXPECT_EQ(std::string(version), c.version);
  }
  char version[32] = "0.0.10";
  read_firmware_version(version, path("none").c_str());
  EXPECT_STREQ(version, "0.0.10");
}

}  // namespace
