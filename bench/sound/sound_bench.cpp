// Frame success rate, payload rate and decoder CPU time per second of audio, for a table
// of channel conditions. Usage: sound-bench [TRIALS]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sound_decoder.h"
#include "sound_channel.h"

namespace {

// Process CPU time, so the decoder's work is counted and time spent waiting is not.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Row {
  const char* name;
  sound::Channel ch;
};

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string text = "MyHomeNetwork#!#correct horse battery";
  using sound::Channel;
  // Starts from a default Channel and applies one lambda, so each row states only what differs
  // from the defaults.
  auto with = [](auto f) {
    Channel c;
    f(c);
    return c;
  };
  const Row rows[] = {
      {"clean 16k", with([](Channel&) {})},
      {"clean 44.1k", with([](Channel& c) { c.capture_rate = 44100; })},
      {"clean 48k", with([](Channel& c) { c.capture_rate = 48000; })},
      {"snr 0 dB 16k", with([](Channel& c) { c.snr_db = 0; })},
      {"snr -4 dB 16k", with([](Channel& c) { c.snr_db = -4; })},
      {"snr -8 dB 16k", with([](Channel& c) { c.snr_db = -8; })},
      {"snr -10 dB 16k", with([](Channel& c) { c.snr_db = -10; })},
      {"snr -11 dB 16k", with([](Channel& c) { c.snr_db = -11; })},
      {"snr -12 dB 16k", with([](Channel& c) { c.snr_db = -12; })},
      {"snr -8 dB 48k", with([](Channel& c) { c.snr_db = -8; c.capture_rate = 48000; })},
      {"clock +1% snr -8", with([](Channel& c) { c.clock_mismatch = 0.01; c.snr_db = -8; })},
      {"clock -1% snr -8", with([](Channel& c) { c.clock_mismatch = -0.01; c.snr_db = -8; })},
      {"clock +2% snr 0", with([](Channel& c) { c.clock_mismatch = 0.02; c.snr_db = 0; })},
      {"clock -2% snr 0", with([](Channel& c) { c.clock_mismatch = -0.02; c.snr_db = 0; })},
      {"echo 30ms x0.6 snr -4", with([](Channel& c) { c.echo_delay_ms = 30; c.echo_gain = 0.6; c.snr_db = -4; })},
      {"echo 5ms x0.8 snr -4", with([](Channel& c) { c.echo_delay_ms = 5; c.echo_gain = 0.8; c.snr_db = -4; })},
      {"gain step x0.25 snr 0", with([](Channel& c) { c.gain_step = 0.25; c.snr_db = 0; })},
      {"clipped 20% snr 0", with([](Channel& c) { c.clip = 0.2; c.snr_db = 0; })},
  };
  std::printf("%-24s %8s %10s %10s\n", "condition", "success", "bytes/s", "cpu s/s");
  for (const Row& row : rows) {
    int ok = 0;
    double audio = 0.0, cpu = 0.0;
    for (int t = 0; t < trials; ++t) {
      // Each trial passes a distinct value t + 1 (1 to trials), and every row uses the same
      // sequence of values.
      const std::vector<float> x = sound::transmit(text, row.ch, static_cast<std::uint32_t>(t + 1));
      // A new decoder for each trial, so no state carries over from the previous signal.
      sound::SoundDecoder dec(row.ch.capture_rate);
      const double c0 = cpu_seconds();
      bool got = false;
      // Feeds 320-sample chunks and stops at the first true; for example, 1000 samples go in as
      // 320, 320, 320 and 40. Only this feeding is timed.
      for (std::size_t off = 0; off < x.size() && !got; off += 320)
        got = dec.feed(x.data() + off, std::min<std::size_t>(320, x.size() - off));
      cpu += cpu_seconds() - c0;
      // Audio seconds are samples divided by the capture rate (48000 samples at 48000 give 1 s),
      // so cpu / audio is CPU seconds per second of audio.
      audio += static_cast<double>(x.size()) / row.ch.capture_rate;
      // A trial counts only when feed reported a frame and the decoded text matches exactly.
      if (got && dec.text() == text) ++ok;
    }
    // The payload rate comes from the frame's symbol count times the symbol length, not from any
    // measurement, so it is the same for every row.
    const double air = static_cast<double>(sound::frame_symbols(text.size())) * sound::kSymbolSeconds;
    std::printf("%-24s %7.1f%% %10.1f %10.4f\n", row.name, 100.0 * ok / trials,
                static_cast<double>(text.size()) / air, cpu / audio);
  }
  // Listening cost and false decodes on noise alone.
  sound::SoundDecoder dec(16000);
  // A fixed value 7, so the noise is the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 0.1f);
  // 16000 samples are one second at the 16000 rate given to the decoder.
  std::vector<float> noise(16000);
  const int seconds = trials * 3;
  int false_decodes = 0;
  const double c0 = cpu_seconds();
  for (int s = 0; s < seconds; ++s) {
    for (float& v : noise) v = n(rng);
    // Any frame reported on noise counts as false; the reset keeps it from affecting the following
    // seconds.
    if (dec.feed(noise.data(), noise.size())) {
      ++false_decodes;
      dec.reset();
    }
  }
  std::printf("%-24s %d false decodes in %d s, %10.4f cpu s/s\n", "noise only 16k", false_decodes,
              seconds, (cpu_seconds() - c0) / seconds);
  return 0;
}
