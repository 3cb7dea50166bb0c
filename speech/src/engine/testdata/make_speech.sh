#!/bin/sh
# Writes generated speech as raw 16 kHz mono 16-bit little-endian samples:
#   two_utterances.s16  two sentences with silence around and between them
#   speech_60s.s16      about 60 s of sentences separated by silences
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say() {  # say FILE TEXT
  espeak-ng -v en-us -s 150 -w "$work/say.wav" "$2"
  sox "$work/say.wav" -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$1"
}
silence() {  # silence FILE SECONDS
  sox -n -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$1" trim 0 "$2"
}

silence "$work/s1" 1
silence "$work/s2" 2
say "$work/u1" "The quick brown fox jumps over the lazy dog."
say "$work/u2" "Please write this sentence down for me."
cat "$work/s1" "$work/u1" "$work/s2" "$work/u2" "$work/s1" > "$out/two_utterances.s16"

: > "$work/long"
while [ "$(wc -c < "$work/long")" -lt 1920000 ]; do
  cat "$work/u1" "$work/s1" "$work/u2" "$work/s1" >> "$work/long"
done
head -c 1920000 "$work/long" > "$out/speech_60s.s16"
