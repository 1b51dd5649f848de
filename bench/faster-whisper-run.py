#!/usr/bin/env python3
"""A transcription with faster-whisper (CTranslate2), as a user of it would run one: greedy,
timestamps on, its long-form defaults (previous text as prompt, temperature fallback), no
voice-activity filter. One line of text per file.

    faster-whisper-run.py MODEL_DIR COMPUTE_TYPE THREADS LANGUAGE FILE [FILE ...]

MODEL_DIR: a CTranslate2 conversion of the same hub weights (bench/whisper-speed.sh makes one with
ct2-transformers-converter); COMPUTE_TYPE: int8 or float32.
"""

import sys
import wave

import numpy as np
from faster_whisper import WhisperModel


def samples(path):
    """16 kHz mono 16-bit WAV as floats; read here since the PyAV faster-whisper pulls in no longer
    takes the options its own decoder passes."""
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            sys.exit(f"{path}: expected 16 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    folder, compute_type, threads, language = sys.argv[1:5]
    model = WhisperModel(folder, device="cpu", compute_type=compute_type, cpu_threads=int(threads), num_workers=1)
    for path in sys.argv[5:]:
        segments, _ = model.transcribe(samples(path), language=language, task="transcribe", beam_size=1, best_of=1,
                                       without_timestamps=False, vad_filter=False)
        print(" ".join(" ".join(s.text for s in segments).split()), flush=True)


if __name__ == "__main__":
    main()
