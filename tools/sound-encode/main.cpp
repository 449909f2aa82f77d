// sound-encode TEXT OUT.wav [--rate HZ] [--play [DEVICE]]
// Writes the provisioning sound that carries TEXT ("SSID#!#password") as a 16-bit mono
// WAV file, and optionally plays it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef SOUND_ENCODE_PLAY
#include <alsa/asoundlib.h>
#endif

#include "platform/sound_coding.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: sound-encode TEXT OUT.wav [--rate HZ] [--play [DEVICE]]\n"
               "  TEXT     1 to %zu bytes, e.g. \"MyHomeNetwork#!#secret\"\n"
               "  --rate   sample rate of the sound, 16000 to 192000 (default 48000)\n"
               "  --play   also play it on an ALSA device (default \"default\")\n",
               sound::kMaxText);
}

// Appends the low bytes of v, least significant first, as WAV requires; for example, 0x1234 with
// bytes 2 gives 0x34 then 0x12.
void put_le(std::vector<unsigned char>& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

bool write_wav(const char* path, const std::vector<std::int16_t>& pcm, std::uint32_t rate) {
  // Each 16-bit mono sample takes two bytes.
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::vector<unsigned char> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after this field: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header, so 36 plus the data.
  put_le(h, 36 + data_bytes, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, 1, 2);  // mono
  put_le(h, rate, 4);
  // The byte rate is the sample rate times 2 bytes per frame, for example 96000 at 48000 Hz; the
  // block align of 2 follows.
  put_le(h, rate * 2, 4);
  put_le(h, 2, 2);
  put_le(h, 16, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put_le(h, data_bytes, 4);
  // Casting to uint16_t keeps the two's-complement bits, so -1 is stored as 0xFF, 0xFF.
  for (std::int16_t s : pcm) put_le(h, static_cast<std::uint16_t>(s), 2);
  FILE* f = std::fopen(path, "wbe");
  if (!f) return false;
  const bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
  // fclose runs even after a failed fwrite, and both must succeed; main then reports errno from
  // whichever call failed.
  return std::fclose(f) == 0 && ok;
}

#ifdef SOUND_ENCODE_PLAY
// Opens the device for one channel of S16_LE at rate, with resampling allowed and a 200 ms
// latency.
int play(const char* device, const std::vector<std::int16_t>& pcm, unsigned rate) {
  snd_pcm_t* p = nullptr;
  int err = snd_pcm_open(&p, device, SND_PCM_STREAM_PLAYBACK, 0);
  if (err >= 0)
    err = snd_pcm_set_params(p, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate,
                             1, 200000);
  // writei may accept fewer frames than offered, so off advances by the count and the rest is
  // retried. Errors go through snd_pcm_recover, and the loop stops only when recovery fails.
  for (std::size_t off = 0; err >= 0 && off < pcm.size();) {
    snd_pcm_sframes_t n = snd_pcm_writei(p, pcm.data() + off, pcm.size() - off);
    if (n < 0) n = snd_pcm_recover(p, static_cast<int>(n), 0);
    if (n < 0) err = static_cast<int>(n);
    else off += static_cast<std::size_t>(n);
  }
  // Drain waits until the queued samples have played, so closing does not cut the sound short.
  if (err >= 0) snd_pcm_drain(p);
  if (p) snd_pcm_close(p);
  if (err < 0) {
    std::fprintf(stderr, "sound-encode: cannot play on %s: %s\n", device, snd_strerror(err));
    return 1;
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 2;
  }
  const std::string text = argv[1];
  const char* out = argv[2];
  long rate = 48000;
  const char* play_device = nullptr;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      rate = std::strtol(argv[++i], &end, 10);
      // Rejects overflow, trailing characters (for example "44.1k") and values outside 16000 to
      // 192000.
      if (errno != 0 || *end != '\0' || rate < 16000 || rate > 192000) {
        std::fprintf(stderr, "sound-encode: bad rate \"%s\" (16000 to 192000)\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--play") == 0) {
      // The next argument becomes the device only if it does not start with '-', so "--play --rate
      // 96000" uses "default" and still parses the rate.
      play_device = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[++i] : "default";
    } else {
      std::fprintf(stderr, "sound-encode: unknown argument \"%s\"\n", argv[i]);
      usage();
      return 2;
    }
  }
  if (text.empty() || text.size() > sound::kMaxText) {
    std::fprintf(stderr, "sound-encode: TEXT must hold 1 to %zu bytes (has %zu)\n",
                 sound::kMaxText, text.size());
    return 2;
  }
  // An empty result is treated as an encoding failure.
  const std::vector<std::int16_t> pcm = sound::encode_pcm(text, static_cast<double>(rate));
  if (pcm.empty()) {
    std::fprintf(stderr, "sound-encode: cannot encode TEXT\n");
    return 2;
  }
  if (!write_wav(out, pcm, static_cast<std::uint32_t>(rate))) {
    std::fprintf(stderr, "sound-encode: cannot write %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  std::printf("%s: %zu bytes of text, %.2f s at %ld Hz\n", out, text.size(),
              static_cast<double>(pcm.size()) / static_cast<double>(rate), rate);
  if (play_device) {
#ifdef SOUND_ENCODE_PLAY
    return play(play_device, pcm, static_cast<unsigned>(rate));
#else
    std::fprintf(stderr, "sound-encode: built without ALSA, cannot play\n");
    return 1;
#endif
  }
  return 0;
}
