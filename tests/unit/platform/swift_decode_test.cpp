// The decoder entry points through a real alsa-lib capture: "hw:0,0" is configured (the
// way the device simulator does it) to read a sound file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_coding.h"
#include "platform/swift_decode.h"

namespace {

using Clock = std::chrono::steady_clock;

class SwiftDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/swift_decode_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write_sound({});
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void SetUp() override { swift_decode_reset(3); }

  // The capture device hears these samples (16 kHz), then silence.
  static void write_sound(const std::vector<std::int16_t>& pcm) {
    const std::string input = dir_ + "/input.raw";
    FILE* f = std::fopen(input.c_str(), "wbe");
    ASSERT_NE(f, nullptr);
    if (!pcm.empty()) std::fwrite(pcm.data(), sizeof pcm[0], pcm.size(), f);
    std::fclose(f);
    const std::string cmd =
        std::string(MAKE_ASOUND_CONF) + " '" + input + "' '" + dir_ + "' 600 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs start on a thread, with a shutdown after `limit` so a failing test cannot hang.
  static int start_with_limit(char* out, const char* device, std::chrono::milliseconds limit) {
    auto result = std::async(std::launch::async, [&] { return swift_decode_start(out, device, 3); });
    if (result.wait_for(limit) != std::future_status::ready) swift_decode_shutdown(3);
    return result.get();
  }

  static std::string dir_;
};

std::string SwiftDecode::dir_;

TEST_F(SwiftDecode, DecodesTheTransmissionHeardOnTheCaptureDevice) {
  const std::string text = "MyHomeNetwork#!#correct horse battery";
  write_sound(sound::encode_pcm(text, 16000.0, 0.5, 0.3));
  char out[128];
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(start_with_limit(out, "hw:0,0", std::chrono::seconds(15)), 0);
  EXPECT_STREQ(out, text.c_str());
}

TEST_F(SwiftDecode, ShutdownFromAnotherThreadEndsListening) {
  // Silence only: past the end of the file the device keeps delivering silence.
  write_sound(std::vector<std::int16_t>(1600, 0));
  char out[128] = {};
  std::atomic<Clock::time_point> returned{};
  std::thread listener([&] {
    EXPECT_NE(swift_decode_start(out, "hw:0,0", 3), 0);
    returned = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Clock::time_point asked = Clock::now();
  swift_decode_shutdown(3);
  listener.join();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned.load() - asked);
  std::printf("shutdown latency: %lld ms\n", static_cast<long long>(latency.count()));
  // The decoder waits at most 20 ms per capture read; a loaded machine may add a little.
  EXPECT_LT(latency.count(), 250);
  EXPECT_STREQ(out, "");
}

TEST_F(SwiftDecode, ShutdownWithoutListenerIsHarmlessAndResetAllowsTheNextStart) {
  EXPECT_EQ(swift_decode_shutdown(3), 0);
  char out[128] = {};
  const Clock::time_point t0 = Clock::now();
  EXPECT_NE(start_with_limit(out, "hw:0,0", std::chrono::seconds(5)), 0)
      << "a shutdown that came first ends the next start at once";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));

  swift_decode_reset(3);
  write_sound(sound::encode_pcm("net#!#pw", 16000.0, 0.2, 0.3));
  EXPECT_EQ(start_with_limit(out, "hw:0,0", std::chrono::seconds(15)), 0);
  EXPECT_STREQ(out, "net#!#pw");
}

TEST_F(SwiftDecode, UnopenableDeviceFailsAtOnceWithAMessage) {
  char out[128] = {};
  testing::internal::CaptureStderr();
  const Clock::time_point t0 = Clock::now();
  EXPECT_NE(start_with_limit(out, "no_such_capture_device", std::chrono::seconds(5)), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no_such_capture_device"), std::string::npos) << err;
}

}  // namespace
