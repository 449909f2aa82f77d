// A scratch directory per test, removed with everything in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/updater_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The shell removes the whole tree, including every file the test wrote, and a nonzero exit
    // status fails the test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void write_file(const std::string& p, const std::string& content) {
    // Opens in binary mode, replacing any earlier file at p, so the bytes are stored unchanged.
    std::ofstream(p, std::ios::binary) << content;
  }
  static bool read_file(const std::string& p, std::string* out) {
    std::ifstream in(p, std::ios::binary);
    // Returns false only when the file cannot be opened, and out is left untouched then.
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }

  std::string dir_;
};
