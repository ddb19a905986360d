#!/usr/bin/env python3
"""Speak the voice prompts into headerless PCM files.

Usage: make_prompts.py --espeak PROGRAM --table FILE --out DIR

Every line "<name>.raw<TAB><words>" of the table becomes DIR/<name>.raw:
the words spoken by espeak-ng as signed 16-bit little-endian mono samples
at 22050 Hz, the voice prompts' format. espeak-ng's WAV output is checked
to be in that format already, and its header is dropped.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import wave

RATE = 22050


def read_table(path):
    prompts = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            name, sep, words = line.partition("\t")
            if not sep or not name.endswith(".raw") or "/" in name or not words.strip():
                sys.exit(f"{path}:{number}: expected <name>.raw<TAB><words>")
            prompts.append((name, words.strip()))
    return prompts


def speak(espeak, words, out_path):
    with tempfile.TemporaryDirectory() as tmp:
        wav_path = os.path.join(tmp, "prompt.wav")
        # "--" keeps words that start with a dash from being taken as options.
        subprocess.run([espeak, "-v", "en", "-w", wav_path, "--", words], check=True)
        with wave.open(wav_path, "rb") as w:
            if (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getcomptype()) != (1, 2, RATE, "NONE"):
                sys.exit(f"espeak-ng gave {w.getparams()} for {words!r}; the prompts need 16-bit mono at {RATE} Hz")
            samples = w.readframes(w.getnframes())
    if not samples:
        sys.exit(f"espeak-ng gave no sound for {words!r}")
    partial = out_path + ".part"
    with open(partial, "wb") as f:
        f.write(samples)  # WAV samples are little-endian already
    os.replace(partial, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--espeak", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, words in read_table(args.table):
        speak(args.espeak, words, os.path.join(args.out, name))


if __name__ == "__main__":
    main()
