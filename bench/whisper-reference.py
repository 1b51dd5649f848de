#!/usr/bin/env python3
"""The reference transcription: openai-whisper's long-form transcribe, fp32, on the same hub
weights our engine reads. One line of text per file, in order.

    whisper-reference.py MODEL LANGUAGE FILE [FILE ...]

MODEL is tiny, base or small (openai/whisper-<size> from the hub) or a model folder; LANGUAGE a
Whisper language code (en, de, ...). Decoding as openai-whisper does by default except that it
is greedy at temperature 0: previous text as prompt, temperature fallback (0.2 steps) when the
compression ratio passes 2.4 or the average log-probability falls below -1, no-speech threshold
0.6. Threads: torch's default unless OMP_NUM_THREADS says.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "reference"))
from whisper_models import load, openai_model  # noqa: E402


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    import torch
    import whisper

    size, language, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    model = openai_model(load(size)[4])
    for path in files:
        # seeded, so a window that falls back to sampling gives the same text on every run
        torch.manual_seed(0)
        result = whisper.transcribe(model, path, language=language, task="transcribe", beam_size=None,
                                    best_of=None, fp16=False, verbose=None)
        print(" ".join(result["text"].split()), flush=True)


if __name__ == "__main__":
    main()
