#!/bin/sh
# make_asound_conf.sh SOUND OUT_DIR [SILENCE_SECONDS]
#
# Writes OUT_DIR/asound.conf, an alsa-lib configuration in which the capture device
# "hw:0,0" (any hw:CARD,DEV) plays back SOUND, then silence, as if a microphone heard it,
# and OUT_DIR/capture.raw, the samples it reads.
#
# SOUND is a 16-bit mono 16 kHz WAV file as `sound-encode TEXT OUT.wav --rate 16000`
# writes it, or raw S16_LE mono 16 kHz samples. The decoder negotiates S16_LE, mono,
# 16 kHz first, and the device offers everything, so that is what it reads.
# SILENCE_SECONDS (default 3600) of zeros follow the sound (a sparse file, no disk space):
# at the end of its input file the capture would otherwise repeat stale buffer contents.
#
# Use: ALSA_CONFIG_PATH=OUT_DIR/asound.conf, or bind-mount it over
# /usr/share/alsa/alsa.conf inside a private mount namespace.
set -eu

usage() { echo "usage: $0 SOUND OUT_DIR [SILENCE_SECONDS]" >&2; exit 2; }
[ $# -ge 2 ] && [ $# -le 3 ] || usage
sound=$1
out=$2
silence=${3:-3600}
case $silence in ''|*[!0-9]*) echo "$0: SILENCE_SECONDS must be a whole number" >&2; exit 2;; esac
[ -r "$sound" ] || { echo "$0: cannot read $sound" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

field() { od -An -t"$1" -j"$2" -N"$3" "$sound" | tr -d ' \n'; }
if [ "$(head -c 4 "$sound")" = "RIFF" ]; then
  channels=$(field u2 22 2); rate=$(field u4 24 4); bits=$(field u2 34 2)
  if [ "$channels" != 1 ] || [ "$rate" != 16000 ] || [ "$bits" != 16 ]; then
    echo "$0: $sound is $channels channel(s), $rate Hz, $bits bit: need mono 16000 Hz 16 bit" \
         "(sound-encode TEXT OUT.wav --rate 16000)" >&2
    exit 1
  fi
  [ "$(dd if="$sound" bs=1 skip=36 count=4 2>/dev/null)" = "data" ] ||
    { echo "$0: $sound: expected the data chunk right after a 16-byte fmt chunk" >&2; exit 1; }
  tail -c +45 "$sound" > "$out/capture.raw"
else
  cat "$sound" > "$out/capture.raw"
fi
truncate -s "+$((silence * 32000))" "$out/capture.raw"

cat > "$out/asound.conf" <<CONF
# Capture device hw:CARD,DEV reads $out/capture.raw (S16_LE, mono, 16 kHz).
pcm.hw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
  type file
  slave.pcm { type null }
  file "/dev/null"
  infile "$out/capture.raw"
  format "raw"
}
CONF
echo "$out/asound.conf"
