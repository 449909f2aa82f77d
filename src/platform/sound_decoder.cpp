/*
 * Decodes a transmission from a stream of audio fed in arbitrary chunks. feed converts and, when
 * needed, resamples the input to 16 kHz into buf_. run then computes a normalised band spectrum
 * every quarter symbol into a 64-column ring and scores each position against the start marker
 * over several clock mismatches. A detection opens a short hunt whose best position joins at most
 * six pending candidates. advance refines each candidate's timing and reads its length header;
 * once the whole frame is buffered, decode_body places the end marker, derives bit LLRs,
 * deinterleaves and Viterbi-decodes. The first CRC-valid text sets done_, and trim drops samples
 * that nothing still needs; positions are absolute internal-rate sample indices, and base_ is the
 * index of buf_[0].
 */
#include "platform/sound_decoder.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include <liquid/liquid.h>

#include "platform/sound_coding.h"

namespace sound {

namespace {

// Detection: band spectra of one symbol-long window every quarter symbol, with bins every
// 50 Hz (window zero-padded to twice its length) from 1500 Hz up.
constexpr int kHop = kSymbolSamples / 4;
// 320-point FFT of a 160-sample window gives 50 Hz bins.
constexpr int kFft = 2 * kSymbolSamples;
constexpr double kBinHz = kInternalRate / kFft;
constexpr int kFirstBin = 30;  // 1500 Hz
// Bins 30..97 cover the tones at 1600–4700 Hz, which are bins 32..94.
constexpr int kBins = 68;      // up to 4850 Hz
// 64 columns of history, more than the 30 a marker score looks back.
constexpr int kRing = 64;
// Columns a start marker spans at the largest clock mismatch searched.
constexpr int kMarkerCols = 4 * (kSyncSymbols - 1) + 2;
// Nine clock mismatches from −2 % to +2 %.
constexpr double kMaxEps = 0.02;
constexpr double kEpsStep = 0.005;
// The hunt keeps the best of the triggering column and the six columns after it.
constexpr int kHuntCols = 6;
constexpr std::size_t kMaxPending = 6;

// Thresholds (fractions of window energy in the expected tone, averaged over a marker).
constexpr float kDetectScore = 0.04f;
constexpr float kHeaderScore = 0.10f;
constexpr float kEndScore = 0.06f;

constexpr double kTwoPi = 2.0 * M_PI;

}  // namespace

struct SoundDecoder::Dsp {
  msresamp_rrrf resamp = nullptr;
  std::vector<float> out;
  std::vector<liquid_float_complex> in_fft, out_fft;
  fftplan plan = nullptr;

  // The resampler is only made when the capture rate differs from 16 kHz. The FFT plan is bound to
  // the in_fft and out_fft buffers, so they must never be resized.
  explicit Dsp(double rate) : in_fft(kFft), out_fft(kFft) {
    if (std::fabs(rate - kInternalRate) > 0.5)
      resamp = msresamp_rrrf_create(static_cast<float>(kInternalRate / rate), 60.0f);
    plan = fft_create_plan(kFft, in_fft.data(), out_fft.data(), LIQUID_FFT_FORWARD, 0);
  }
  ~Dsp() {
    if (resamp) msresamp_rrrf_destroy(resamp);
    fft_destroy_plan(plan);
  }
  // The liquid objects are owned here and released once, so copies are not allowed.
  Dsp(const Dsp&) = delete;
  Dsp& operator=(const Dsp&) = delete;
};

SoundDecoder::SoundDecoder(double capture_rate)
    : rate_(capture_rate), dsp_(std::make_unique<Dsp>(capture_rate)) {
  // reset builds a fresh Dsp, so the resampler's internal history is cleared along with the rest
  // of the state.
  reset();
}

SoundDecoder::~SoundDecoder() = default;

void SoundDecoder::reset() {
  dsp_ = std::make_unique<Dsp>(rate_);
  buf_.clear();
  base_ = 0;
  next_col_ = 0;
  cols_.assign(static_cast<std::size_t>(kRing * kBins), 0.0f);
  hunting_ = false;
  hunt_left_ = 0;
  // −1 allows detection from column 0.
  holdoff_col_ = -1;
  pending_.clear();
  text_.clear();
  done_ = false;
}

bool SoundDecoder::feed(const std::int16_t* samples, std::size_t count) {
  float chunk[512];
  while (count > 0 && !done_) {
    const std::size_t n = std::min(count, sizeof chunk / sizeof chunk[0]);
    // Scaled to [−1, 1). Conversion stops as soon as a text is decoded.
    for (std::size_t i = 0; i < n; ++i) chunk[i] = samples[i] * (1.0f / 32768.0f);
    feed(chunk, n);
    samples += n;
    count -= n;
  }
  return done_;
}

bool SoundDecoder::feed(const float* samples, std::size_t count) {
  if (done_) return true;
  if (!dsp_->resamp) {
    push_internal(samples, count);
  } else {
    constexpr std::size_t kChunk = 1024;
    const double ratio = kInternalRate / rate_;
    // Output headroom for one 1024-sample chunk at the resampling ratio.
    dsp_->out.resize(static_cast<std::size_t>(kChunk * ratio) + 64);
    for (std::size_t off = 0; off < count; off += kChunk) {
      const std::size_t n = std::min(kChunk, count - off);
      unsigned produced = 0;
      // liquid's execute takes a non-const input pointer; the samples are read only.
      msresamp_rrrf_execute(dsp_->resamp, const_cast<float*>(samples + off),
                            static_cast<unsigned>(n), dsp_->out.data(), &produced);
      push_internal(dsp_->out.data(), produced);
    }
  }
  run();
  return done_;
}

void SoundDecoder::push_internal(const float* x, std::size_t n) {
  buf_.insert(buf_.end(), x, x + n);
}

void SoundDecoder::run() {
  const std::int64_t end = base_ + static_cast<std::int64_t>(buf_.size());
  // Each column is computed once its whole window is buffered. Every pending candidate then gets a
  // chance to use the new data, and candidates that are finished or rejected are removed.
  while (!done_ && next_col_ * kHop + kSymbolSamples <= end) {
    add_column();
    for (std::size_t i = 0; i < pending_.size() && !done_;) {
      if (advance(pending_[i]))
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
    }
  }
  trim();
}

void SoundDecoder::add_column() {
  const std::int64_t col = next_col_++;
  const float* x = &buf_[static_cast<std::size_t>(col * kHop - base_)];
  for (int i = 0; i < kFft; ++i)
    dsp_->in_fft[static_cast<std::size_t>(i)] = i < kSymbolSamples ? x[i] : 0.0f;
  fft_execute(dsp_->plan);
  float* power = &cols_[static_cast<std::size_t>((col % kRing) * kBins)];
  // The tiny start keeps silence from dividing by zero. Dividing by the band total makes each bin
  // a fraction of the band energy, whatever the level.
  float total = 1e-20f;
  for (int b = 0; b < kBins; ++b) {
    power[b] = std::norm(dsp_->out_fft[static_cast<std::size_t>(kFirstBin + b)]);
    total += power[b];
  }
  for (int b = 0; b < kBins; ++b) power[b] /= total;

  // The candidate start lies 30 columns back, so every column its marker spans has already been
  // computed.
  const std::int64_t start = col - kMarkerCols;
  if (start < 0 || start < holdoff_col_) return;
  Candidate here{start * kHop, 0.0, -1.0f, 0};
  for (double eps = -kMaxEps; eps <= kMaxEps + 1e-9; eps += kEpsStep) {
    const float s = start_score(start, eps);
    if (s > here.score) {
      here.score = s;
      here.eps = eps;
    }
  }
  if (hunting_) {
    if (here.score > best_.score) best_ = here;
    if (--hunt_left_ <= 0) {
      hunting_ = false;
      offer(best_);
      // Starts up to two symbols past the offered one are skipped, so the same marker is not
      // offered again.
      holdoff_col_ = best_.t0 / kHop + 8;
    }
  } else if (here.score > kDetectScore) {
    hunting_ = true;
    hunt_left_ = kHuntCols;
    best_ = here;
  }
}

float SoundDecoder::start_score(std::int64_t col, double eps) const {
  float sum = 0.0f;
  for (int i = 0; i < kSyncSymbols; ++i) {
    // With the clock off by eps, symbol i falls at column 4i·(1+eps) and its tone appears at
    // hz/(1+eps).
    const std::int64_t c = col + std::lround(4.0 * i * (1.0 + eps));
    const double hz = tone_hz(kStartSync[i]) / (1.0 + eps);
    const auto bin = static_cast<int>(std::lround(hz / kBinHz)) - kFirstBin;
    if (bin < 0 || bin >= kBins) continue;
    sum += cols_[static_cast<std::size_t>((c % kRing) * kBins + bin)];
  }
  return sum / kSyncSymbols;
}

void SoundDecoder::offer(const Candidate& c) {
  if (pending_.size() < kMaxPending) {
    pending_.push_back(c);
    return;
  }
  auto weakest = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Candidate& a, const Candidate& b) {
                                    return a.score < b.score;
                                  });
  // When all six places are full, only a stronger candidate replaces the weakest.
  if (weakest->score < c.score) *weakest = c;
}

float SoundDecoder::sample_energy(std::int64_t pos, int len) const {
  const float* x = &buf_[static_cast<std::size_t>(pos - base_)];
  float e = 0.0f;
  for (int i = 0; i < len; ++i) e += x[i] * x[i];
  return e;
}

// Fraction of the window's energy carried by one tone (1 for a pure tone).
float SoundDecoder::tone_fraction(std::int64_t pos, int len, double hz) const {
  const float* x = &buf_[static_cast<std::size_t>(pos - base_)];
  const auto coeff = static_cast<float>(2.0 * std::cos(kTwoPi * hz / kInternalRate));
  float s1 = 0.0f, s2 = 0.0f, e = 0.0f;
  for (int i = 0; i < len; ++i) {
    const float s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    e += x[i] * x[i];
  }
  if (e <= 0.0f) return 0.0f;
  const float power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0f * power / (static_cast<float>(len) * e);
}

float SoundDecoder::marker_score(std::int64_t t0, double eps, const std::uint8_t* tones) const {
  // Scores at sample precision, with symbol length and tone frequency stretched by eps.
  const double sym = kSymbolSamples * (1.0 + eps);
  const int len = static_cast<int>(std::lround(sym));
  float sum = 0.0f;
  for (int i = 0; i < kSyncSymbols; ++i) {
    const std::int64_t pos = t0 + std::lround(i * sym);
    sum += tone_fraction(pos, len, tone_hz(tones[i]) / (1.0 + eps));
  }
  return sum / kSyncSymbols;
}

// Energies of the 32 tones in the symbol starting at pos, normalised to sum 1.
void SoundDecoder::symbol_energies(std::int64_t pos, double eps, float out[]) const {
  const int len = static_cast<int>(std::lround(kSymbolSamples * (1.0 + eps)));
  float total = 1e-20f;
  for (int k = 0; k < kToneCount; ++k) {
    out[k] = tone_fraction(pos, len, tone_hz(k) / (1.0 + eps));
    total += out[k];
  }
  for (int k = 0; k < kToneCount; ++k) out[k] /= total;
}

// Returns true when the candidate should be removed (rejected or finished) and false to keep it
// waiting. The first stage runs while length is 0 and waits for the marker, the header and one
// more symbol at the largest clock mismatch.
bool SoundDecoder::advance(Candidate& c) {
  const std::int64_t end = base_ + static_cast<std::int64_t>(buf_.size());
  if (c.length == 0) {
    const auto need = c.t0 + kHop +
                      std::lround((kSyncSymbols + kHeaderSymbols + 1) * kSymbolSamples * (1.0 + kMaxEps + kEpsStep));
    if (end < need) return false;
    // Fine timing and clock: a coarse grid, then sample steps.
    Candidate fine = c;
    fine.score = -1.0f;
    // The coarse grid is 5 clock values by 21 offsets within ±kHop in steps of 4. Starts before
    // base_ are skipped because those samples have been trimmed.
    for (double de = -kEpsStep; de <= kEpsStep + 1e-9; de += kEpsStep / 2) {
      for (int dt = -kHop; dt <= kHop; dt += 4) {
        const std::int64_t t0 = c.t0 + dt;
        if (t0 < base_) continue;
        const float s = marker_score(t0, c.eps + de, kStartSync);
        if (s > fine.score) fine = Candidate{t0, c.eps + de, s, 0};
      }
    }
    const Candidate coarse = fine;
    for (int dt = -3; dt <= 3; ++dt) {
      if (coarse.t0 + dt < base_) continue;
      const float s = marker_score(coarse.t0 + dt, coarse.eps, kStartSync);
      if (s > fine.score) fine = Candidate{coarse.t0 + dt, coarse.eps, s, 0};
    }
    // Header: maximum-likelihood choice among all lengths.
    float energies[kHeaderSymbols][kToneCount];
    const double sym = kSymbolSamples * (1.0 + fine.eps);
    for (int j = 0; j < kHeaderSymbols; ++j)
      symbol_energies(fine.t0 + std::lround((kSyncSymbols + j) * sym), fine.eps, energies[j]);
    float best = -1.0f;
    std::size_t best_len = 0;
    // Each length's score sums the energy of its expected header tones. A wrong length can match
    // at most one symbol, so an average below kHeaderScore rejects the candidate.
    for (std::size_t n = 1; n <= kMaxText; ++n) {
      std::uint8_t h[kHeaderSymbols];
      header_symbols(n, h);
      float m = 0.0f;
      for (int j = 0; j < kHeaderSymbols; ++j) m += energies[j][h[j]];
      if (m > best) {
        best = m;
        best_len = n;
      }
    }
    if (best / kHeaderSymbols < kHeaderScore) return true;
    c = fine;
    c.length = best_len;
    return false;
  }

  const int distance = frame_symbols(c.length) - kSyncSymbols;  // start to end marker
  // Waits for the end marker plus one symbol, with 1 % extra clock margin. The candidate is
  // dropped after decoding whether or not the CRC passed; only a pass sets done_.
  const auto need = c.t0 + std::lround((distance + kSyncSymbols + 1) * kSymbolSamples * (1.0 + c.eps + 0.01));
  if (end < need) return false;
  done_ = decode_body(c);
  return true;
}

bool SoundDecoder::decode_body(const Candidate& c) {
  const int distance = frame_symbols(c.length) - kSyncSymbols;
  const double span = static_cast<double>(distance) * kSymbolSamples;
  // The end marker's position measures the clock mismatch over the whole frame.
  std::int64_t best_pos = 0;
  float best = -1.0f;
  // The end marker is sought within ±0.8 % of the predicted span, and each trial position implies
  // its own eps. Example, length 10: distance 62, span 9920 samples, about ±79 samples.
  const auto lo = c.t0 + std::lround(span * (1.0 + c.eps - 0.008));
  const auto hi = c.t0 + std::lround(span * (1.0 + c.eps + 0.008));
  for (std::int64_t p = lo; p <= hi; p += 2) {
    const double eps = static_cast<double>(p - c.t0) / span - 1.0;
    const float s = marker_score(p, eps, kEndSync);
    if (s > best) {
      best = s;
      best_pos = p;
    }
  }
  // The even-step search is refined by checking the odd neighbours.
  for (std::int64_t p = best_pos - 1; p <= best_pos + 1; p += 2) {
    const double eps = static_cast<double>(p - c.t0) / span - 1.0;
    const float s = marker_score(p, eps, kEndSync);
    if (s > best) {
      best = s;
      best_pos = p;
    }
  }
  if (best < kEndScore) return false;
  const double eps = static_cast<double>(best_pos - c.t0) / span - 1.0;
  const double sym = kSymbolSamples * (1.0 + eps);

  const int n = data_symbols(c.length);
  std::vector<float> slot_llr(static_cast<std::size_t>(n * kBitsPerSymbol));
  float e[kToneCount];
  for (int j = 0; j < n; ++j) {
    symbol_energies(c.t0 + std::lround((kSyncSymbols + kHeaderSymbols + j) * sym), eps, e);
    // Noise level: the mean of the weaker three quarters of the tones.
    float sorted[kToneCount];
    std::copy(e, e + kToneCount, sorted);
    // Moves the 24 weakest tones in front of index 24.
    std::nth_element(sorted, sorted + 3 * kToneCount / 4, sorted + kToneCount);
    float noise = 1e-6f;
    for (int k = 0; k < 3 * kToneCount / 4; ++k) noise += sorted[k];
    noise /= 3 * kToneCount / 4;
    for (int b = 0; b < kBitsPerSymbol; ++b) {
      float best0 = 0.0f, best1 = 0.0f;
      for (int k = 0; k < kToneCount; ++k) {
        const int v = tone_to_value(k);
        const float m = e[k] / noise;
        // Max-log LLR per bit position: the strongest tone whose Gray-decoded value has this bit
        // at 0, minus the strongest with it at 1. Bits are taken MSB first, as the encoder fills
        // the slots, and a positive value favours 0 as conv_decode expects.
        if ((v >> (kBitsPerSymbol - 1 - b)) & 1)
          best1 = std::max(best1, m);
        else
          best0 = std::max(best0, m);
      }
      slot_llr[static_cast<std::size_t>(j * kBitsPerSymbol + b)] =
          std::clamp(best0 - best1, -50.0f, 50.0f);
    }
  }
  const std::vector<int> map = interleave_map(n);
  // Only the coded bits are gathered; the spare slots are ignored.
  const std::size_t coded = 2 * (8 * (c.length + kCrcBytes) + kConvTail);
  std::vector<float> llr(coded);
  for (std::size_t i = 0; i < coded; ++i) llr[i] = slot_llr[static_cast<std::size_t>(map[i])];
  return check_payload(conv_decode(llr), c.length, text_);
}

void SoundDecoder::trim() {
  // Keeps two ring lengths of columns, and two hops before any pending or hunted start, because
  // fine timing looks up to kHop earlier.
  std::int64_t keep = next_col_ * kHop - 2 * kRing * kHop;
  for (const Candidate& c : pending_) keep = std::min(keep, c.t0 - 2 * kHop);
  if (hunting_) keep = std::min(keep, best_.t0 - 2 * kHop);
  const std::int64_t drop = keep - base_;
  // Compact in large steps so the copy cost stays small.
  if (drop < static_cast<std::int64_t>(kInternalRate)) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ += drop;
}

}  // namespace sound
