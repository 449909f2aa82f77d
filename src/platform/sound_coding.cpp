/*
 * Turns a text into the tones of one transmission and renders them as audio. The chain is:
 * payload_bits (text bytes plus a CRC-32) → conv_encode → scattering of the coded bits by
 * interleave_map → five-bit Gray-mapped tones, placed between the start marker, the length header
 * and the end marker. The decoder uses header_symbols, conv_decode, interleave_map, check_payload
 * and tone_to_value as well, so both sides only match while these functions and the shared
 * constants stay in step. encode_pcm then plays the tones as continuous-phase FSK.
 */
#include "platform/sound_coding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numeric>

#include <liquid/liquid.h>

namespace sound {

// Eight distinct tones spread over the band, no two neighbours close in frequency, so
// that a steady tone or a sweep matches at most one or two positions of a marker.
const std::uint8_t kStartSync[kSyncSymbols] = {4, 27, 12, 1, 19, 30, 8, 23};
const std::uint8_t kEndSync[kSyncSymbols] = {26, 2, 15, 31, 6, 21, 10, 17};

namespace {

// Generator masks applied to the 7-bit shift register, whose bit 0 holds the newest input bit.
constexpr unsigned kPolyA = 0171;
constexpr unsigned kPolyB = 0133;
// 2^(7-1) encoder states: the six previous input bits.
constexpr int kStates = 64;

// 1 when v has an odd number of set bits (GCC/Clang builtin).
int parity(unsigned v) { return __builtin_parity(v); }

// GF(32) with x^5 + x^2 + 1.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add multiplication: whenever a reaches bit 5 it is reduced by 0x25. Example:
  // gf_mul(16, 2) shifts 16 to 32, reduces it to 32 ^ 37 = 5 and adds that, so x^4·x = x^2 + 1.
  std::uint8_t r = 0;
  for (int i = 0; i < 5; ++i) {
    if (b & 1u) r = static_cast<std::uint8_t>(r ^ a);
    b = static_cast<std::uint8_t>(b >> 1);
    a = static_cast<std::uint8_t>(a << 1);
    if (a & 0x20u) a = static_cast<std::uint8_t>(a ^ 0x25u);
  }
  return r;
}

// The CRC covers a length byte followed by the text. A text read with a wrong header length
// therefore fails the check, even though payload_bits never sends that byte. The length fits one
// byte because usable_text caps it at 127.
std::uint32_t text_crc(std::string_view text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() + 1);
  bytes.push_back(static_cast<unsigned char>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return crc_generate_key(LIQUID_CRC_32, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Usable means 1 to kMaxText bytes with no NUL.
bool usable_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace

// Information bits are text plus CRC plus the tail, doubled by the rate-1/2 code and rounded up to
// whole 5-bit symbols. Example, length 10: 8·14 + 6 = 118 bits, 236 coded, (236 + 4) / 5 = 48
// symbols, leaving 4 spare slots.
int data_symbols(std::size_t length) {
  const std::size_t info = 8 * (length + kCrcBytes) + kConvTail;
  return static_cast<int>((2 * info + kBitsPerSymbol - 1) / kBitsPerSymbol);
}

// Example, length 10: 16 marker + 6 header + 48 data = 70 symbols.
int frame_symbols(std::size_t length) {
  return 2 * kSyncSymbols + kHeaderSymbols + data_symbols(length);
}

void header_symbols(std::size_t length, std::uint8_t out[kHeaderSymbols]) {
  // Fixed offsets keep short lengths from being one repeated tone.
  static const std::uint8_t kOffset[kHeaderSymbols] = {3, 17, 9, 28, 5, 22};
  // The length splits into a + 32·b. This evaluates a + b·alpha^j at six distinct points, so two
  // lengths differ by a nonzero polynomial of degree at most 1, which has at most one root.
  const auto a = static_cast<std::uint8_t>(length & 31u);
  const auto b = static_cast<std::uint8_t>((length >> 5) & 31u);
  std::uint8_t point = 1;  // alpha^j, alpha = x
  for (int j = 0; j < kHeaderSymbols; ++j) {
    out[j] = static_cast<std::uint8_t>(a ^ gf_mul(b, point) ^ kOffset[j]);
    // The points run 1, 2, 4, 8, 16, 5.
    point = gf_mul(point, 2);
  }
}

// Starts in the zero state and emits the two parities of each input bit. The trellis only ends in
// state 0 because payload_bits appends kConvTail zeros.
std::vector<std::uint8_t> conv_encode(const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * bits.size());
  unsigned sr = 0;
  for (std::uint8_t b : bits) {
    sr = ((sr << 1) | (b & 1u)) & 0x7fu;
    out.push_back(static_cast<std::uint8_t>(parity(sr & kPolyA)));
    out.push_back(static_cast<std::uint8_t>(parity(sr & kPolyB)));
  }
  return out;
}

std::vector<std::uint8_t> conv_decode(const std::vector<float>& llr) {
  const std::size_t steps = llr.size() / 2;
  // Fewer pairs than the tail cannot hold a terminated message.
  if (steps < static_cast<std::size_t>(kConvTail)) return {};
  // Expected output pair of each (state, input) transition.
  std::array<std::array<std::uint8_t, 2>, kStates> out_bits{};
  for (unsigned s = 0; s < kStates; ++s) {
    for (unsigned in = 0; in < 2; ++in) {
      const unsigned sr = (s << 1) | in;
      // Index (A << 1) | B selects the matching entry of bm.
      out_bits[s][in] =
          static_cast<std::uint8_t>((parity(sr & kPolyA) << 1) | parity(sr & kPolyB));
    }
  }
  // Every state except 0 starts unreachable, which forces the path to begin where the encoder
  // began.
  constexpr float kUnreached = -1e30f;
  std::array<float, kStates> metric;
  metric.fill(kUnreached);
  metric[0] = 0.0f;
  // One decision bit per state and step; 64 states fit one word.
  std::vector<std::uint64_t> decisions(steps, 0);
  for (std::size_t t = 0; t < steps; ++t) {
    const float l0 = llr[2 * t];
    const float l1 = llr[2 * t + 1];
    // Branch metric of each output pair: + llr when the expected bit is 0.
    const float bm[4] = {l0 + l1, l0 - l1, -l0 + l1, -l0 - l1};
    std::array<float, kStates> next;
    std::uint64_t dec = 0;
    for (unsigned ns = 0; ns < kStates; ++ns) {
      // New state ns = ((s << 1) | in) & 63: predecessors s = ns >> 1 and (ns >> 1) | 32.
      const unsigned in = ns & 1u;
      const unsigned p0 = ns >> 1;
      const unsigned p1 = p0 | 32u;
      const float m0 = metric[p0] + bm[out_bits[p0][in]];
      const float m1 = metric[p1] + bm[out_bits[p1][in]];
      if (m1 > m0) {
        next[ns] = m1;
        // Bit ns set means the survivor came from the predecessor whose high bit is set.
        dec |= std::uint64_t{1} << ns;
      } else {
        next[ns] = m0;
      }
    }
    metric = next;
    decisions[t] = dec;
  }
  std::vector<std::uint8_t> bits(steps);
  // The tail drives the encoder back to state 0, so the traceback starts there.
  unsigned state = 0;  // terminated by the tail
  for (std::size_t t = steps; t-- > 0;) {
    // A state's low bit is the input bit that entered at that step.
    bits[t] = static_cast<std::uint8_t>(state & 1u);
    const unsigned from_high = static_cast<unsigned>((decisions[t] >> state) & 1u);
    state = (state >> 1) | (from_high << 5);
  }
  bits.resize(steps - static_cast<std::size_t>(kConvTail));
  return bits;
}

std::vector<int> interleave_map(int symbol_count) {
  // Coded bit i goes to slot i / n of symbol (i mod n) permuted by a stride about
  // n / golden ratio: neighbouring coded bits land far apart in time, and the five bits
  // of one symbol are n coded bits apart, so one lost symbol costs isolated bits.
  const int n = symbol_count;
  // The stride is bumped until it is coprime with n, so (i mod n)·stride mod n is a permutation.
  // Example, n = 48: lround(29.66) = 30, gcd 6, then 31. Coded bits 0 and 1 land in symbols 0 and
  // 31.
  int stride = std::max(1, static_cast<int>(std::lround(n * 0.618)));
  while (std::gcd(stride, n) != 1) ++stride;
  std::vector<int> map(static_cast<std::size_t>(n * kBitsPerSymbol));
  for (int i = 0; i < n * kBitsPerSymbol; ++i) {
    const int sym = static_cast<int>((static_cast<long long>(i % n) * stride) % n);
    map[static_cast<std::size_t>(i)] = sym * kBitsPerSymbol + i / n;
  }
  return map;
}

std::vector<std::uint8_t> payload_bits(std::string_view text) {
  const std::uint32_t crc = text_crc(text);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The CRC goes big-endian after the text; the length byte is not sent here, since the header
  // carries it.
  for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(crc >> s));
  std::vector<std::uint8_t> bits;
  bits.reserve(8 * bytes.size() + kConvTail);
  for (std::uint8_t b : bytes)
    for (int k = 7; k >= 0; --k) bits.push_back(static_cast<std::uint8_t>((b >> k) & 1));
  bits.insert(bits.end(), kConvTail, 0);
  return bits;
}

bool check_payload(const std::vector<std::uint8_t>& bits, std::size_t length,
                   std::string& text) {
  // Bits past the text and CRC are ignored. On any failure text is left untouched.
  if (bits.size() < 8 * (length + kCrcBytes)) return false;
  std::vector<std::uint8_t> bytes(length + kCrcBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 1) | bits[8 * i + k];
    bytes[i] = static_cast<std::uint8_t>(v);
  }
  std::string candidate(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  std::uint32_t crc = 0;
  for (std::size_t i = length; i < bytes.size(); ++i) crc = (crc << 8) | bytes[i];
  // The NUL and size test covers decoded bytes as well as the CRC.
  if (!usable_text(candidate) || crc != text_crc(candidate)) return false;
  text = std::move(candidate);
  return true;
}

int tone_to_value(int tone) {
  int v = 0;
  // Inverse Gray code: the XOR of all right shifts. Example: tone 3 gives 3 ^ 1 = 2, and
  // value_to_tone(2) = 3.
  for (; tone; tone >>= 1) v ^= tone;
  return v;
}

std::vector<std::uint8_t> frame_tones(std::string_view text) {
  if (!usable_text(text)) return {};
  std::vector<std::uint8_t> tones(kStartSync, kStartSync + kSyncSymbols);
  std::uint8_t header[kHeaderSymbols];
  header_symbols(text.size(), header);
  tones.insert(tones.end(), header, header + kHeaderSymbols);

  const std::vector<std::uint8_t> coded = conv_encode(payload_bits(text));
  const int n = data_symbols(text.size());
  const std::vector<int> map = interleave_map(n);
  // Slots start at zero, so the spare slots after the coded bits send zero bits.
  std::vector<std::uint8_t> slots(static_cast<std::size_t>(n * kBitsPerSymbol), 0);
  for (std::size_t i = 0; i < coded.size(); ++i)
    slots[static_cast<std::size_t>(map[i])] = coded[i];
  for (int s = 0; s < n; ++s) {
    int v = 0;
    for (int k = 0; k < kBitsPerSymbol; ++k)
      v = (v << 1) | slots[static_cast<std::size_t>(s * kBitsPerSymbol + k)];
    tones.push_back(static_cast<std::uint8_t>(value_to_tone(v)));
  }
  tones.insert(tones.end(), kEndSync, kEndSync + kSyncSymbols);
  return tones;
}

std::vector<std::int16_t> encode_pcm(std::string_view text, double rate, double lead_seconds,
                                     double amplitude) {
  const std::vector<std::uint8_t> tones = frame_tones(text);
  if (tones.empty() || rate < 10000.0) return {};  // the band needs 9.4 kHz
  // The silence is added both before and after, which is why the buffer holds 2·lead + body
  // samples.
  const auto lead = static_cast<std::size_t>(std::lround(lead_seconds * rate));
  const auto body = static_cast<std::size_t>(
      std::lround(static_cast<double>(tones.size()) * kSymbolSeconds * rate));
  std::vector<std::int16_t> pcm(2 * lead + body, 0);
  // 2 ms raised-cosine ramps at both ends keep the start and end from clicking.
  const double ramp = std::max(1.0, 0.002 * rate);
  const double two_pi = 2.0 * M_PI;
  double phase = 0.0;
  for (std::size_t i = 0; i < body; ++i) {
    // The min keeps rounding in the last sample from stepping past the final tone. Example, 48
    // kHz: 480 samples per symbol and a 96-sample ramp.
    const auto sym = std::min(tones.size() - 1, static_cast<std::size_t>(
                                                    static_cast<double>(i) / (kSymbolSeconds * rate)));
    // Accumulating the phase across symbol changes avoids phase jumps between tones.
    phase += two_pi * tone_hz(tones[sym]) / rate;
    if (phase > two_pi) phase -= two_pi;
    double gain = amplitude;
    const double from_end = static_cast<double>(body - i);
    const double edge = std::min(static_cast<double>(i), from_end);
    // edge is the distance to the nearer end; the gain rises from 0 to full over ramp samples.
    if (edge < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * edge / ramp);
    pcm[lead + i] = static_cast<std::int16_t>(std::lround(32767.0 * gain * std::sin(phase)));
  }
  return pcm;
}

}  // namespace sound
