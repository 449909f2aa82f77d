/*
 * Tests for the device property file: loading it as a cJSON document, reading the device GUID and
 * storing a new one. initProperty gives an empty document for a missing file and null for content
 * that does not parse. getDeviceGuid returns a string the caller frees, or null. setDeviceGuid
 * updates the document and saves it, and the test checks what the saved file holds. saveProperty
 * does its system calls through a PropertyFileOps table, which the tests replace with wrappers
 * that fail one chosen call, to check that the file always holds either the old or the new
 * document and no .tmp file remains.
 */
#include "ota_src/property.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "test_dir.h"

namespace {

// Lets Doc release documents with cJSON_Delete when it goes out of scope.
struct CJsonDelete {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Doc = std::unique_ptr<cJSON, CJsonDelete>;

// Maps a null result to "<null>" so it stays distinct from an empty GUID, and frees the returned
// copy with free.
std::string guid_of(cJSON* doc) {
  char* g = getDeviceGuid(doc);
  std::string s = g ? g : "<null>";
  std::free(g);
  return s;
}

class PropertyTest : public ScratchDir {};

struct StoreCase {
  const char* name;
  const char* file;  // null: no file at all
  const char* guid_before;
  std::string new_guid;
  std::string file_after;
};

const std::string kLongGuid(40, 'g');

// The lookup ignores letter case, but the stored member is named deviceGuid. A save writes compact
// JSON with the GUID moved last. A GUID that is not a string reads as null and is replaced by a
// string. A 40-character GUID is stored whole.
const StoreCase kStoreCases[] = {
    {"no file", nullptr, "<null>", "G", R"({"deviceGuid":"G"})"},
    {"other member first", R"({"a":1,"deviceGuid":"x"})", "x", "y", R"({"a":1,"deviceGuid":"y"})"},
    {"guid moves last", R"({"deviceGuid":"x","b":2})", "x", "y", R"({"b":2,"deviceGuid":"y"})"},
    {"other letter case", R"({"DEVICEGUID":"x"})", "x", "y", R"({"deviceGuid":"y"})"},
    {"indented", "{\n  \"deviceGuid\": \"x\",\n  \"c\": [1, 2]\n}\n", "x", "y",
     R"({"c":[1,2],"deviceGuid":"y"})"},
    {"guid not a string", R"({"deviceGuid":5})", "<null>", "z", R"({"deviceGuid":"z"})"},
    {"long guid", R"({})", "<null>", kLongGuid, R"({"deviceGuid":")" + kLongGuid + "\"}"},
};

TEST_F(PropertyTest, LoadsReadsAndStoresTheGuid) {
  for (const StoreCase& c : kStoreCases) {
    SCOPED_TRACE(c.name);
    // The name comes from the case's index, such as p_0, so each case gets its own file.
    const std::string file = path(std::string("p_") + std::to_string(&c - kStoreCases));
    if (c.file) write_file(file, c.file);

    // A missing file still gives a non-null, empty document.
    Doc doc(initProperty(file.c_str()));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(guid_of(doc.get()), c.guid_before);
    if (!c.file) {
      EXPECT_NE(access(file.c_str(), F_OK), 0) << "loading creates no file";
    }

    setDeviceGuid(doc.get(), c.new_guid.c_str(), file.c_str());
    std::string after;
    ASSERT_TRUE(read_file(file, &after));
    EXPECT_EQ(after, c.file_after);
    EXPECT_EQ(guid_of(doc.get()), c.new_guid);

    Doc reloaded(initProperty(file.c_str()));
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(guid_of(reloaded.get()), c.new_guid);
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "no temporary file left";
  }
}

// Empty, blank, cut-off and non-JSON content all load as null rather than as an empty document.
TEST_F(PropertyTest, UnreadableDocumentsLoadAsNull) {
  for (const char* content : {"", "   ", "{\"deviceGuid\":", "not json"}) {
    SCOPED_TRACE(content);
    write_file(path("p"), content);
    EXPECT_EQ(initProperty(path("p").c_str()), nullptr);
  }
}

// Fails the k-th system call of a save (counting from 1); the others pass through.
int g_fail_at = 0;
int g_calls = 0;
// g_calls counts across all five wrappers. With g_fail_at at 0, nothing fails, because the
// pre-increment makes every count at least 1.
bool fail_now() { return ++g_calls == g_fail_at; }
int f_open(const char* p, int flags, mode_t mode) {
  if (fail_now()) return errno = EACCES, -1;
  return kSystemFileOps.open(p, flags, mode);
}
// Passes at most 3 bytes per call, so one save needs many writes, and each write is a separate
// point of failure.
ssize_t f_write(int fd, const void* b, size_t n) {
  if (fail_now()) return errno = ENOSPC, -1;
  // Short writes as well: the save must go on from where it stopped.
  return kSystemFileOps.write(fd, b, n > 3 ? 3 : n);
}
int f_fsync(int fd) {
  if (fail_now()) return errno = EIO, -1;
  return kSystemFileOps.fsync(fd);
}
// Closes for real before reporting failure, so the descriptor is released even when the save sees
// an error.
int f_close(int fd) {
  int rc = kSystemFileOps.close(fd);
  if (fail_now()) return errno = EIO, -1;
  return rc;
}
int f_rename(const char* a, const char* b) {
  if (fail_now()) return errno = EXDEV, -1;
  return kSystemFileOps.rename(a, b);
}
// Positional initialisation: the order must match the PropertyFileOps fields.
const PropertyFileOps kFaulty = {f_open, f_write, f_fsync, f_close, f_rename};

TEST_F(PropertyTest, InterruptedSaveLeavesOldOrNewDocument) {
  const std::string old_doc = R"({"a":1,"deviceGuid":"old"})";
  const std::string new_doc = R"({"a":1,"deviceGuid":"new-guid-value"})";
  const std::string file = path("mydevice.property");

  // A save that nothing interrupts tells how many calls there are.
  write_file(file, old_doc);
  Doc doc(initProperty(file.c_str()));
  ASSERT_NE(doc, nullptr);
  // Changes the document directly, so saveProperty alone is tested, with nothing from
  // setDeviceGuid.
  cJSON_ReplaceItemInObject(doc.get(), "deviceGuid", cJSON_CreateString("new-guid-value"));
  g_fail_at = 0;
  g_calls = 0;
  saveProperty(doc.get(), file.c_str(), kFaulty);
  // The uninterrupted save fixes how many calls each later run can fail, one at a time.
  const int total = g_calls;
  ASSERT_GE(total, 6);
  std::string content;
  ASSERT_TRUE(read_file(file, &content));
  ASSERT_EQ(content, new_doc);

  // For every k, the old file is restored and the k-th call fails. Afterwards the file must equal
  // one of the two documents exactly, and the temporary file must be gone.
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    write_file(file, old_doc);
    g_fail_at = k;
    g_calls = 0;
    saveProperty(doc.get(), file.c_str(), kFaulty);
    ASSERT_TRUE(read_file(file, &content));
    EXPECT_TRUE(content == old_doc || content == new_doc) << content;
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);
  }
}

TEST_F(PropertyTest, UnwritableDirectoryKeepsGuidInMemoryOnly) {
  // The directory does not exist, so loading gives an empty document and saving cannot create the
  // file. The GUID still changes in memory.
  Doc doc(initProperty(path("missing/p").c_str()));
  ASSERT_NE(doc, nullptr);
  setDeviceGuid(doc.get(), "G", path("missing/p").c_str());
  EXPECT_EQ(guid_of(doc.get()), "G");
  EXPECT_NE(access(path("missing/p").c_str(), F_OK), 0);
}

}  // namespace
