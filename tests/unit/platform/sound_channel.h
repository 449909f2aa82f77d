// What happens to a transmission between the phone and the device, for the tests and the
// benchmark: clock mismatch, gain, echo, clipping, white noise, noise around it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/sound_coding.h"

namespace sound {

struct Channel {
  double capture_rate = 16000;
  double clock_mismatch = 0.0;  // phone rate / device rate - 1
  double snr_db = 99.0;         // over the whole capture bandwidth, during the transmission
  double gain = 0.5;
  double echo_delay_ms = 0.0;
  double echo_gain = 0.0;
  double clip = 0.0;            // clip at this fraction of the peak (0: none)
  double gain_step = 1.0;       // gain factor applied from the middle of the transmission on
  double lead_noise_s = 0.3;
  double trail_noise_s = 0.3;
  double keep_fraction = 1.0;   // < 1: the transmission is cut off
};

// Captured samples (float, full scale 1) of one transmission through the channel.
inline std::vector<float> transmit(const std::string& text, const Channel& ch, std::uint32_t seed) {
  const std::vector<std::int16_t> pcm =
      encode_pcm(text, ch.capture_rate * (1.0 + ch.clock_mismatch), 0.0);
  std::vector<float> sig(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) sig[i] = static_cast<float>(pcm[i] / 32768.0 * ch.gain);
  if (ch.echo_gain > 0.0) {
    const auto d = static_cast<std::size_t>(ch.echo_delay_ms * 1e-3 * ch.capture_rate);
    sig.resize(sig.size() + d, 0.0f);
    for (std::size_t i = sig.size(); i-- > d;) sig[i] += static_cast<float>(ch.echo_gain) * sig[i - d];
  }
  for (std::size_t i = sig.size() / 2; i < sig.size(); ++i) sig[i] *= static_cast<float>(ch.gain_step);
  if (ch.clip > 0.0) {
    const auto lim = static_cast<float>(ch.clip * ch.gain);
    for (float& s : sig) s = std::clamp(s, -lim, lim);
  }
  sig.resize(static_cast<std::size_t>(static_cast<double>(sig.size()) * ch.keep_fraction));
  double power = 0.0;
  for (float s : sig) power += static_cast<double>(s) * s;
  power /= static_cast<double>(std::max<std::size_t>(1, sig.size()));
  const auto lead = static_cast<std::size_t>(ch.lead_noise_s * ch.capture_rate);
  const auto trail = static_cast<std::size_t>(ch.trail_noise_s * ch.capture_rate);
  std::vector<float> out(lead + sig.size() + trail, 0.0f);
  std::copy(sig.begin(), sig.end(), out.begin() + static_cast<std::ptrdiff_t>(lead));
  if (ch.snr_db < 90.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(power / std::pow(10.0, ch.snr_db / 10.0))));
    for (float& s : out) s += noise(rng);
  }
  return out;
}

}  // namespace sound
