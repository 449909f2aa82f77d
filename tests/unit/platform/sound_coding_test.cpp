/*
 * Round-trip tests for the sound coding. transmit turns a text into samples passed through a
 * simulated Channel, and decode feeds them in chunks to a SoundDecoder, which must give back
 * exactly that text. The parameterized conditions vary capture rate, noise, clock mismatch, echo,
 * gain, clipping and surrounding noise, and each condition is tried with four seeds. Other tests
 * cover every text length up to the limit, unusual bytes and chunk sizes, the encoder's refusals,
 * header codeword distance and decoder reset. They also check that noise, music-like tones,
 * speech-like sound, silence and damaged transmissions yield no text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/sound_coding.h"
#include "platform/sound_decoder.h"
#include "sound_channel.h"

namespace sound {
namespace {

// Shared payload for the round trips: 37 bytes, well under the 127-byte limit that
// EncoderRefusesUnusableTexts pins down.
const std::string kText = "MyHomeNetwork#!#correct horse battery";

// Feeds the samples in chunks of `chunk` and returns the decoded text ("" for none).
std::string decode(const std::vector<float>& x, double rate, std::size_t chunk = 320) {
  // A fresh decoder for each call, so no state carries over from one input to the next.
  SoundDecoder dec(rate);
  // Stops at the first chunk on which feed reports success, so later samples are never fed. The
  // last chunk is shortened by the min, e.g. 1000 samples at chunk 320 are fed as 320, 320, 320
  // and 40.
  for (std::size_t off = 0; off < x.size(); off += chunk)
    if (dec.feed(x.data() + off, std::min(chunk, x.size() - off))) return dec.text();
  // The empty string means that nothing decoded, which is why the no-decode tests compare with "".
  return "";
}

struct Condition {
  const char* name;
  Channel ch;
};

// Starts from a default Channel and lets a capture-free lambda change only the fields under test;
// such lambdas convert to the plain function pointer taken here.
Condition make(const char* name, void (*f)(Channel&)) {
  Channel c;
  f(c);
  return {name, c};
}

class RoundTrip : public ::testing::TestWithParam<Condition> {};

TEST_P(RoundTrip, DecodesTheTextOnEveryTry) {
  const Channel& ch = GetParam().ch;
  // Seeds 1 to 4 give different random impairments for the same condition; the failing seed is
  // printed.
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    // The decoder is built with the channel's capture_rate, so the 44.1 kHz and 48 kHz cases are
    // decoded at the rate their samples carry.
    EXPECT_EQ(decode(transmit(kText, ch, seed), ch.capture_rate), kText) << "seed " << seed;
  }
}

// The name generator returns each Condition's name, so every case shows up under that name in the
// test output.
INSTANTIATE_TEST_SUITE_P(
    Conditions, RoundTrip,
    ::testing::Values(
        make("clean_16k", [](Channel&) {}),
        make("capture_44k1", [](Channel& c) { c.capture_rate = 44100; c.snr_db = -6; }),
        make("capture_48k", [](Channel& c) { c.capture_rate = 48000; c.snr_db = -6; }),
        make("noise_0dB", [](Channel& c) { c.snr_db = 0; }),
        make("noise_minus6dB", [](Channel& c) { c.snr_db = -6; }),
        make("noise_minus8dB", [](Channel& c) { c.snr_db = -8; }),
        make("clock_plus1pct", [](Channel& c) { c.clock_mismatch = 0.01; c.snr_db = -6; }),
        make("clock_minus1pct", [](Channel& c) { c.clock_mismatch = -0.01; c.snr_db = -6; }),
        make("clock_plus2pct_48k", [](Channel& c) { c.clock_mismatch = 0.02; c.capture_rate = 48000; }),
        make("echo_30ms", [](Channel& c) { c.echo_delay_ms = 30; c.echo_gain = 0.6; c.snr_db = -4; }),
        make("gain_drop_12dB", [](Channel& c) { c.gain_step = 0.25; c.snr_db = 6; }),
        make("quiet_and_clipped", [](Channel& c) { c.gain = 0.01; c.clip = 0.2; }),
        make("long_noise_around", [](Channel& c) { c.lead_noise_s = 5; c.trail_noise_s = 3; c.snr_db = -3; })),
    [](const ::testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

TEST(SoundCoding, TextsOfEveryLengthAndByteSurviveAtEveryChunkSize) {
  std::string binary;
  // b*2 % 255 + 1 covers odd byte values from 3 (b=1) to 255 (b=127), 127 bytes in all and never a
  // zero byte.
  for (int b = 1; b < 128; ++b) binary.push_back(static_cast<char>(b * 2 % 255 + 1));
  // Chunk sizes from 1 to 4096 place chunk boundaries at different points of the signal. The texts
  // range from 1 byte through multibyte UTF-8 to the 127-byte maximum.
  const struct {
    std::string text;
    std::size_t chunk;
  } cases[] = {{"x", 1}, {"#!#", 7}, {"caf\xc3\xa9 wifi#!#p\xc3\xa4ss", 160}, {binary, 4096},
               {std::string(127, 'z'), 333}};
  for (const auto& c : cases) {
    Channel ch;
    // 0 dB noise keeps the test realistic while still expecting an exact decode.
    ch.snr_db = 0;
    EXPECT_EQ(decode(transmit(c.text, ch, 3), ch.capture_rate, c.chunk), c.text)
        << c.text.size() << " bytes, chunk " << c.chunk;
  }
}

TEST(SoundCoding, EncoderRefusesUnusableTexts) {
  // An empty text gives no samples.
  EXPECT_TRUE(encode_pcm("", 16000).empty());
  // 128 bytes are refused while 127 bytes are accepted below, so 127 is the largest encodable
  // length.
  EXPECT_TRUE(encode_pcm(std::string(128, 'a'), 16000).empty());
  // An embedded zero byte is refused; the explicit length 5 keeps that byte in the std::string.
  EXPECT_TRUE(encode_pcm(std::string("ab\0cd", 5), 16000).empty());
  EXPECT_FALSE(encode_pcm(std::string(127, 'a'), 16000).empty());
}

TEST(SoundCoding, HeaderCodewordsDifferInAtLeastFiveSymbols) {
  // Checks every pair of distinct lengths from 1 to kMaxText, so no two header codewords are
  // within four symbol changes of each other.
  for (std::size_t a = 1; a <= kMaxText; ++a) {
    for (std::size_t b = a + 1; b <= kMaxText; ++b) {
      std::uint8_t ha[kHeaderSymbols], hb[kHeaderSymbols];
      header_symbols(a, ha);
      header_symbols(b, hb);
      int differ = 0;
      // Counts the positions where the two codewords differ, i.e. their Hamming distance.
      for (int j = 0; j < kHeaderSymbols; ++j) differ += ha[j] != hb[j];
      ASSERT_GE(differ, 5) << a << " vs " << b;
    }
  }
}

TEST(SoundCoding, ResetReadiesTheDecoderForTheNextTransmission) {
  Channel ch;
  SoundDecoder dec(16000);
  const std::vector<float> first = transmit("first#!#one", ch, 1);
  const std::vector<float> second = transmit("second#!#two", ch, 2);
  ASSERT_TRUE(dec.feed(first.data(), first.size()));
  EXPECT_EQ(dec.text(), "first#!#one");
  // Once decoded, the decoder keeps reporting success and keeps the first text, whatever is fed
  // next.
  EXPECT_TRUE(dec.feed(second.data(), second.size())) << "stays decoded until reset";
  EXPECT_EQ(dec.text(), "first#!#one");
  // After reset the same decoder accepts a new transmission.
  dec.reset();
  ASSERT_TRUE(dec.feed(second.data(), second.size()));
  EXPECT_EQ(dec.text(), "second#!#two");
}

// Inputs that must never yield a text: a wrong text is worse than none.
std::vector<float> tones_like_music(std::mt19937& rng, double seconds) {
  // 16 kHz samples, zero-initialised so the note loop can add into them.
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  // Note numbers map to frequency by 440·2^((n−69)/12), so 69 gives 440 Hz and 81 gives 880 Hz.
  // The range 40–90 spans roughly 82 Hz to 1480 Hz.
  std::uniform_int_distribution<int> note(40, 90);
  // Each chord lasts 800–4800 samples, i.e. 0.05–0.3 s at 16 kHz.
  std::uniform_int_distribution<int> len(800, 4800);
  for (std::size_t i = 0; i < x.size();) {
    // The final chord is shortened to fit the buffer.
    const std::size_t n = std::min(x.size() - i, static_cast<std::size_t>(len(rng)));
    double f[3];
    for (double& v : f) v = 440.0 * std::pow(2.0, (note(rng) - 69) / 12.0);
    // Three notes with four harmonics each, at amplitude 0.1/h; the peak is at most
    // 3·0.1·(1+1/2+1/3+1/4) = 0.625.
    for (std::size_t k = 0; k < n; ++k)
      for (double v : f)
        for (int h = 1; h <= 4; ++h)
          x[i + k] += static_cast<float>(0.1 / h * std::sin(2 * M_PI * v * h * static_cast<double>(k) / 16000));
    i += n;
  }
  return x;
}

std::vector<float> speech_like(std::mt19937& rng, double seconds) {
  // Voiced pulses at a gliding pitch through two resonances, in syllable bursts.
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double pitch = 140, phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Every 1600 samples (0.1 s) a new pitch is drawn between 100 and 250 Hz.
    if (i % 1600 == 0) pitch = 100 + 150 * u(rng);
    phase += pitch / 16000;
    // The phase accumulator emits a unit pulse each time it passes 1, so at 160 Hz a pulse arrives
    // every 100 samples.
    const double pulse = phase >= 1 ? (phase -= 1, 1.0) : 0.0;
    // The two resonance frequencies drift slowly: 500±300 Hz and 1800±900 Hz.
    const double f1 = 500 + 300 * std::sin(static_cast<double>(i) / 2000), f2 = 1800 + 900 * std::sin(static_cast<double>(i) / 1300);
    // Two-pole resonators with pole radius 0.97 use feedback coefficients 2r·cos(2πf/fs) and −r².
    const double r = 0.97, c1 = 2 * r * std::cos(2 * M_PI * f1 / 16000), c2 = 2 * r * std::cos(2 * M_PI * f2 / 16000);
    const double y = pulse + 0.02 * (u(rng) - 0.5) + c1 * y1 - r * r * y2;
    y2 = y1, y1 = y;
    // The second resonator filters the first one's output, in series.
    const double z = y + c2 * z1 - r * r * z2;
    z2 = z1, z1 = z;
    // A half-sine envelope over each 4000 samples (0.25 s) forms the syllable bursts.
    const double envelope = std::max(0.0, std::sin(M_PI * static_cast<double>(i % 4000) / 4000));
    x[i] = static_cast<float>(0.01 * z * envelope);
  }
  return x;
}

TEST(SoundCoding, NoDecodeFromNoiseMusicSpeechOrSilence) {
  // A fixed seed keeps the inputs reproducible.
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 0.2f);
  // 120 s of Gaussian noise with standard deviation 0.2.
  std::vector<float> noise(16000 * 120);
  for (float& v : noise) v = n(rng);
  EXPECT_EQ(decode(noise, 16000), "");
  // 10 s of digital silence.
  EXPECT_EQ(decode(std::vector<float>(16000 * 10, 0.0f), 16000), "");
  EXPECT_EQ(decode(tones_like_music(rng, 60), 16000), "");
  EXPECT_EQ(decode(speech_like(rng, 60), 16000), "");
}

TEST(SoundCoding, NoDecodeFromDamagedTransmissions) {
  Channel ch;
  // Five seconds of noise after the transmission, so a cut transmission is followed by noise
  // rather than by the end of the input.
  ch.trail_noise_s = 5;
  for (double keep : {0.95, 0.8, 0.5}) {
    Channel cut = ch;
    // Only the given fraction of the transmission is kept; even 95% must not decode.
    cut.keep_fraction = keep;
    EXPECT_EQ(decode(transmit(kText, cut, 1), 16000), "") << "cut to " << keep;
  }
  // A stretch in the middle lost (covered by a loud click train): no text or the right one.
  std::vector<float> x = transmit(kText, ch, 2);
  // A point half a second (8000 samples) past the lead noise.
  const std::size_t mid = static_cast<std::size_t>(ch.lead_noise_s * 16000) + 8000;
  // 4000 samples (0.25 s) are replaced by clicks of 0.9 on every 37th sample, with zero between
  // them.
  for (std::size_t i = mid; i < mid + 4000; ++i) x[i] = (i % 37 == 0) ? 0.9f : 0.0f;
  const std::string got = decode(x, 16000);
  // Losing this stretch may prevent a decode, but any text that does come out must be the right
  // one.
  EXPECT_TRUE(got.empty() || got == kText) << got;
}

}  // namespace
}  // namespace sound
