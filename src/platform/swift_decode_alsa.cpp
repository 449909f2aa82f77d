// The device's decoder entry points over our own decoder core: ALSA capture on the named
// device, fed to SoundDecoder until a transmission decodes or a shutdown arrives.
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sound_decoder.h"
#include "platform/swift_decode.h"

namespace {

std::atomic<bool> g_shutdown{false};
std::atomic<bool> g_running{false};

// A capture wait never blocks longer than this, so a shutdown is seen within ~one wait.
constexpr int kWaitMs = 20;
// Capture rates tried, best first; anything offered from 16 kHz up is accepted.
constexpr unsigned kRates[] = {16000, 48000, 44100, 32000, 22050, 24000, 96000, 88200};
constexpr snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE,
                                         SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_FLOAT_LE};

struct PcmClose {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmClose>;
struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

struct CaptureSetup {
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  unsigned channels = 1;
  unsigned rate = 16000;
};

void fail(const char* device, const char* what, int err) {
  std::fprintf(stderr, "swift_decode: capture device %s: %s: %s\n", device, what,
               snd_strerror(err));
}

// Negotiates what the hardware offers: S16_LE mono at 16 kHz when possible, otherwise the
// first format, the fewest channels and a rate from 16 kHz up that it accepts.
int configure(snd_pcm_t* pcm, const char* device, CaptureSetup& setup) {
  snd_pcm_hw_params_t* raw = nullptr;
  int err = snd_pcm_hw_params_malloc(&raw);
  if (err < 0) return fail(device, "hw params", err), err;
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
  if ((err = snd_pcm_hw_params_any(pcm, hw.get())) < 0) return fail(device, "no configuration", err), err;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail(device, "interleaved access", err), err;
  err = -EINVAL;
  for (snd_pcm_format_t f : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, hw.get(), f) == 0) {
      err = snd_pcm_hw_params_set_format(pcm, hw.get(), f);
      setup.format = f;
      break;
    }
  }
  if (err < 0) return fail(device, "no usable sample format", err), err;
  unsigned channels = 1;
  if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw.get(), &channels)) < 0)
    return fail(device, "channels", err), err;
  setup.channels = channels;
  err = -EINVAL;
  for (unsigned r : kRates) {
    if (snd_pcm_hw_params_test_rate(pcm, hw.get(), r, 0) == 0) {
      err = snd_pcm_hw_params_set_rate(pcm, hw.get(), r, 0);
      setup.rate = r;
      break;
    }
  }
  if (err < 0) {
    unsigned r = 48000;
    err = snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &r, nullptr);
    if (err == 0 && r < 16000) err = -EINVAL;
    setup.rate = r;
  }
  if (err < 0) return fail(device, "no capture rate from 16 kHz up", err), err;
  unsigned period_us = 20000;
  snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, nullptr);
  unsigned buffer_us = 500000;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0) return fail(device, "hw params", err), err;
  return 0;
}

// First channel of each frame, as float.
void to_mono(const std::vector<unsigned char>& raw, std::size_t frames, const CaptureSetup& s,
             std::vector<float>& out) {
  out.resize(frames);
  const std::size_t bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(s.format)) / 8;
  const std::size_t stride = bytes * s.channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const unsigned char* p = raw.data() + i * stride;
    switch (s.format) {
      case SND_PCM_FORMAT_S16_LE: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        out[i] = static_cast<float>(v) / 32768.0f;
        break;
      }
      case SND_PCM_FORMAT_S24_LE: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8) >> 8;
        out[i] = static_cast<float>(v) / 8388608.0f;
        break;
      }
      case SND_PCM_FORMAT_S32_LE: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        out[i] = static_cast<float>(v) / 2147483648.0f;
        break;
      }
      case SND_PCM_FORMAT_FLOAT_LE:
        std::memcpy(&out[i], p, sizeof(float));
        break;
      default:
        out[i] = 0.0f;
        break;
    }
  }
}

int listen(char* out, const char* device) {
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    fail(device, "cannot open", err);
    return -1;
  }
  PcmPtr pcm(raw);
  CaptureSetup setup;
  if (configure(pcm.get(), device, setup) < 0) return -1;
  if ((err = snd_pcm_start(pcm.get())) < 0 && err != -EBADFD) {
    // Some devices start on the first read instead.
    (void)err;
  }
  sound::SoundDecoder decoder(setup.rate);
  const std::size_t frame_bytes =
      static_cast<std::size_t>(snd_pcm_format_physical_width(setup.format)) / 8 * setup.channels;
  const std::size_t chunk = setup.rate / 50;  // 20 ms
  std::vector<unsigned char> bytes(chunk * frame_bytes);
  std::vector<float> mono;
  // A device that hands out data faster than real time (a file played as a capture) is
  // paced to at most one second ahead of the clock, so it cannot spin.
  const auto started = std::chrono::steady_clock::now();
  double frames_read = 0.0;
  while (!g_shutdown.load()) {
    const double ahead = frames_read / setup.rate -
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (ahead > 1.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
      continue;
    }
    err = snd_pcm_wait(pcm.get(), kWaitMs);
    if (err == 0) continue;  // timeout: check for shutdown
    snd_pcm_sframes_t got = snd_pcm_readi(pcm.get(), bytes.data(), chunk);
    if (got == -EAGAIN) continue;
    if (got < 0) {
      got = snd_pcm_recover(pcm.get(), static_cast<int>(got), 1);
      if (got < 0) {
        fail(device, "read", static_cast<int>(got));
        return -1;
      }
      continue;
    }
    frames_read += static_cast<double>(got);
    to_mono(bytes, static_cast<std::size_t>(got), setup, mono);
    if (decoder.feed(mono.data(), mono.size())) {
      const std::string& text = decoder.text();
      const std::size_t n = std::min<std::size_t>(text.size(), 127);
      std::memcpy(out, text.data(), n);
      out[n] = '\0';
      return 0;
    }
  }
  return -1;
}

}  // namespace

// The mode argument selects nothing: this decoder has one mode, and accepts any value.
extern "C" int swift_decode_start(char* out, const char* capture_device, int) {
  if (out == nullptr || capture_device == nullptr) return -1;
  if (g_running.exchange(true)) {
    std::fprintf(stderr, "swift_decode: a decoder is already listening\n");
    return -1;
  }
  const int rc = g_shutdown.load() ? -1 : listen(out, capture_device);
  g_running.store(false);
  return rc;
}

extern "C" int swift_decode_shutdown(int) {
  g_shutdown.store(true);
  return 0;
}

extern "C" int swift_decode_reset(int) {
  g_shutdown.store(false);
  return 0;
}
