// The acoustic decoder core fed with arbitrary PCM. The first byte picks the
// capture rate and how the samples are cut into feeds; the rest is 16-bit
// little-endian mono samples. A decoded text is one the coding can carry.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/sound_coding.h"
#include "platform/sound_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr double kRates[] = {16000.0, 22050.0, 44100.0, 48000.0};
  static constexpr std::size_t kFeeds[] = {1, 160, 441, 4096};
  const std::uint8_t mode = data[0];
  sound::SoundDecoder decoder(kRates[mode & 3]);
  const std::size_t feed = kFeeds[(mode >> 2) & 3];

  std::vector<std::int16_t> pcm((size - 1) / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  }
  bool decoded = false;
  for (std::size_t at = 0; at < pcm.size() && !decoded; at += feed) {
    const std::size_t n = pcm.size() - at < feed ? pcm.size() - at : feed;
    decoded = decoder.feed(pcm.data() + at, n);
  }
  if (decoded) {
    const std::string& text = decoder.text();
    FUZZ_CHECK(!text.empty() && text.size() <= sound::kMaxText);
    FUZZ_CHECK(std::memchr(text.data(), 0, text.size()) == nullptr);
  }
  return 0;
}
