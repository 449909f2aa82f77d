// The acoustic decoder core: fed with mono PCM at any rate from 16 kHz up, it finds and
// decodes one provisioning transmission. No I/O: the capture loop lives elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sound {

class SoundDecoder {
 public:
  explicit SoundDecoder(double capture_rate);
  ~SoundDecoder();
  SoundDecoder(const SoundDecoder&) = delete;
  SoundDecoder& operator=(const SoundDecoder&) = delete;

  // Feeds captured samples; true once a transmission has been decoded, after which
  // text() holds it and further input is ignored until reset().
  bool feed(const float* samples, std::size_t count);
  bool feed(const std::int16_t* samples, std::size_t count);
  const std::string& text() const { return text_; }
  void reset();

  struct Candidate {
    std::int64_t t0;  // first sample of the start marker, at the internal rate
    double eps;       // symbol length / nominal - 1 (clock mismatch)
    float score;
    std::size_t length;  // text length from the header, 0 until decoded
  };

 private:
  struct Dsp;  // resampler and FFT plan

  void push_internal(const float* x, std::size_t n);
  void run();
  void add_column();
  float start_score(std::int64_t col, double eps) const;
  void offer(const Candidate& c);
  // Returns true when the candidate is finished (decoded or rejected).
  bool advance(Candidate& c);
  float sample_energy(std::int64_t pos, int len) const;
  float tone_fraction(std::int64_t pos, int len, double hz) const;
  float marker_score(std::int64_t t0, double eps, const std::uint8_t* tones) const;
  void symbol_energies(std::int64_t pos, double eps, float out[]) const;
  bool decode_body(const Candidate& c);
  void trim();

  double rate_;
  std::unique_ptr<Dsp> dsp_;
  std::vector<float> buf_;
  std::int64_t base_ = 0;  // absolute index of buf_[0]
  std::int64_t next_col_ = 0;
  std::vector<float> cols_;  // ring of band spectra, one per hop
  bool hunting_ = false;
  int hunt_left_ = 0;
  Candidate best_{};
  std::int64_t holdoff_col_ = -1;
  std::vector<Candidate> pending_;
  std::string text_;
  bool done_ = false;
};

}  // namespace sound
