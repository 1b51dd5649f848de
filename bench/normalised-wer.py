#!/usr/bin/env python3
"""Word error rate after the Whisper English normaliser, in percent.

    normalised-wer.py REFERENCE HYPOTHESIS [HYPOTHESIS ...]

Each file holds one utterance per line, the hypotheses line for line with the reference; the rate
is over all lines together (edits summed over the words of the whole reference). Prints, per
hypothesis, "WER words hypothesis-words" (the last two after normalising: a hypothesis far longer
than its reference is a repetition loop). For other languages (--basic) the normaliser is
openai-whisper's basic one, which only drops symbols, punctuation and case.

The normaliser is transformers' port of openai-whisper's, with the spelling table that ships with
the openai/whisper-* models (normalizer.json); it needs no torch, and gives the same text as
openai-whisper's own.
"""

import argparse
import json
import pathlib
import sys

import jiwer
from transformers.models.whisper.english_normalizer import BasicTextNormalizer, EnglishTextNormalizer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "reference"))
from whisper_models import model_folder  # noqa: E402


def lines(path):
    return pathlib.Path(path).read_text(encoding="utf-8").splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference")
    parser.add_argument("hypotheses", nargs="+")
    parser.add_argument("--basic", action="store_true", help="the language-neutral normaliser")
    args = parser.parse_args()
    if args.basic:
        normalise = BasicTextNormalizer()
    else:
        spelling = json.loads((model_folder("tiny") / "normalizer.json").read_text(encoding="utf-8"))
        normalise = EnglishTextNormalizer(spelling)
    reference = [normalise(line) for line in lines(args.reference)]
    for path in args.hypotheses:
        hypothesis = [normalise(line) for line in lines(path)]
        hypothesis += [""] * (len(reference) - len(hypothesis))
        if len(hypothesis) != len(reference):
            sys.exit(f"{path}: more lines than the reference")
        # jiwer rejects an empty reference line; a line no one spoke counts its words as insertions
        pairs = [(r, h) for r, h in zip(reference, hypothesis) if r.strip()]
        inserted = sum(len(h.split()) for r, h in zip(reference, hypothesis) if not r.strip())
        out = jiwer.process_words([r for r, _ in pairs], [h for _, h in pairs])
        words = sum(len(r.split()) for r, _ in pairs)
        errors = out.substitutions + out.deletions + out.insertions + inserted
        print(f"{100 * errors / words:.2f} {words} {sum(len(h.split()) for h in hypothesis)}")


if __name__ == "__main__":
    main()
