#!/usr/bin/env python3
"""Regenerates tests/fixtures/whisper/<model>/<clip>.json from the reference implementations.

transformers (WhisperForConditionalGeneration, fp32, greedy) gives the log-mel input, the encoder
output, the first decoder steps' logits, the first window's tokens and the text; openai-whisper,
running the same weights, gives the long-form text and the word times. tests/fixtures/whisper/README.md
describes the files.

Run it in the project's environment (scripts/python-env.sh):
    build/venv/bin/python tests/reference/make-whisper-fixtures.py [--models tiny base] [--revision REV]
Models load by name from the Hugging Face hub with the standard client; --revision pins one.
"""

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import wave

# One thread: the same sums in the same order on every machine, and on a busy machine many threads
# mostly wait for each other.
for pool in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(pool, "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import transformers  # noqa: E402
import whisper  # noqa: E402
from whisper_models import load, openai_model  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fixtures" / "whisper"
SAMPLE_RATE = 16000
HOP = 160
WINDOW_SAMPLES = 30 * SAMPLE_RATE
FORMAT = 1

# Sampled points: a spread over the bins, the start, the middle, the last frames carrying audio and
# the padding after them, so an off-by-one in framing or padding shows.
MEL_BINS = (0, 1, 7, 20, 40, 60, 79)
MEL_FRAMES = (0, 1, 2, 50, 100, 200, 1000, 1500, 2999)
ENCODER_FRAMES = (0, 1, 50, 100, 500, 749, 1000, 1499)
DECODER_STEPS = 3
TOP_LOGITS = 20


def librivox_dir():
    """Where Debian's pocketsphinx-testdata put the LibriVox clips."""
    listing = subprocess.run(["dpkg", "-L", "pocketsphinx-testdata"], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        if line.endswith("/librivox/fileids"):
            return pathlib.Path(line).parent
    sys.exit("pocketsphinx-testdata has no librivox/fileids")


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (SAMPLE_RATE, 1, 2):
            sys.exit(f"{path}: expected 16 kHz mono 16-bit")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm


def clips():
    """(name, description, 16-bit samples) for every fixture clip."""
    folder = librivox_dir()
    ids = (folder / "fileids").read_text().split()
    pieces = {i: read_wav(folder / f"{i}.wav") for i in ids}
    for i in ids:
        yield i, {"file": f"{i}.wav", "package": "pocketsphinx-testdata"}, pieces[i]
    # A recording longer than one window: all five clips and then the first three again, each
    # followed by one second of digital silence, so long-form decoding has a seam to cross.
    order = ids + ids[:3]
    silence = np.zeros(SAMPLE_RATE, dtype="<i2")
    joined = np.concatenate([part for i in order for part in (pieces[i], silence)])
    recipe = {"concatenation": [f"{i}.wav" for i in order], "silence_after_each": SAMPLE_RATE,
              "package": "pocketsphinx-testdata"}
    yield "librivox-concatenated", recipe, joined


def num(x):
    """A float32 value with the digits it carries, as a JSON number."""
    return float(f"{float(x):.7g}")


def stats(array):
    return {"min": num(array.min()), "max": num(array.max()), "mean": num(array.astype(np.float64).mean())}


def first_pass(segments):
    """The tokens of transformers' first decoder pass over the window.

    Even for one window transformers seeks on past the last timestamp pair and decodes the rest of
    the window again, appending those segments; the later passes start their token indices afresh.
    """
    tokens, position = [], None
    for segment in segments:
        begin, end = segment["idxs"]
        if position is not None and begin != position:
            break
        tokens += segment["tokens"].tolist()
        position = end
    return tokens


def special(tokenizer, text):
    return tokenizer.convert_tokens_to_ids(text)


def segments_from_tokens(tokenizer, tokens, first_timestamp):
    """(start, end, text) for each pair of timestamp tokens in one window's output."""
    out, start, text = [], None, []
    for t in tokens:
        if t >= first_timestamp:
            seconds = round((t - first_timestamp) * 0.02, 2)
            if start is None:
                start = seconds
            else:
                out.append({"start": start, "end": seconds, "text": tokenizer.decode(text)})
                start, text = None, []
        elif start is not None:
            text.append(t)
    return out


def fixture(repo, commit, processor, model, ow_model, name, audio_desc, pcm):
    tokenizer = processor.tokenizer
    audio = pcm.astype(np.float32) / 32768.0
    first_window = audio[:WINDOW_SAMPLES]
    features = processor.feature_extractor(first_window, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features
    mel = features[0].numpy()
    frames_with_audio = len(first_window) // HOP
    mel_frames = sorted(f for f in set(MEL_FRAMES) | {frames_with_audio - 1, frames_with_audio} if f < mel.shape[1])
    ow_mel = whisper.log_mel_spectrogram(whisper.pad_or_trim(torch.from_numpy(first_window)), n_mels=mel.shape[0]).numpy()

    with torch.no_grad():
        encoded = model.model.encoder(features).last_hidden_state[0].numpy()
    width = encoded.shape[1]
    channels = sorted({0, 1, width // 4, width // 2, width - 1})

    sot = special(tokenizer, "<|startoftranscript|>")
    prompt = [sot, special(tokenizer, "<|en|>"), special(tokenizer, "<|transcribe|>")]
    eot = special(tokenizer, "<|endoftext|>")
    no_timestamps = special(tokenizer, "<|notimestamps|>")
    first_timestamp = special(tokenizer, "<|0.00|>")

    with torch.no_grad():
        generated = model.generate(features, language="en", task="transcribe", return_timestamps=True,
                                   do_sample=False, num_beams=1, return_dict_in_generate=True)
        # The same window through openai-whisper's single-window decoder, as a cross-check.
        single = whisper.decode(ow_model, features[0], whisper.DecodingOptions(
            language="en", task="transcribe", temperature=0.0, fp16=False))
    output = first_pass(generated["segments"][0])
    # Neither library hands back the end of text decoding stopped on; a window that used up the
    # decoder's sample length never reached one.
    if len(output) >= ow_model.dims.n_text_ctx // 2:
        sys.exit(f"{name}: the first window did not end")
    output.append(eot)
    sequence = prompt + output

    # Raw logits (before suppression or the timestamp rules) at the first steps, the greedy tokens fed back.
    fixed_ids = [eot, no_timestamps, first_timestamp, first_timestamp + 1, tokenizer.encode(" the", add_special_tokens=False)[0],
                 tokenizer.encode(".", add_special_tokens=False)[0]]
    with torch.no_grad():
        logits = model(input_features=features,
                       decoder_input_ids=torch.tensor([sequence[:len(prompt) + DECODER_STEPS - 1]])).logits[0].numpy()
    steps = []
    for step in range(DECODER_STEPS):
        row = logits[len(prompt) - 1 + step]
        top = np.argsort(-row, kind="stable")[:TOP_LOGITS]
        steps.append({"after": sequence[:len(prompt) + step], "greedy": sequence[len(prompt) + step],
                      "top": [[int(i), num(row[i])] for i in top],
                      "fixed": [[int(i), num(row[i])] for i in fixed_ids], **stats(row)})

    torch.manual_seed(0)
    result = whisper.transcribe(ow_model, audio, language="en", task="transcribe", word_timestamps=True,
                                beam_size=None, best_of=None, fp16=False, verbose=None)
    words = [[w["word"], round(w["start"], 2), round(w["end"], 2), num(w["probability"])]
             for s in result["segments"] for w in s["words"]]

    return {
        "format": FORMAT,
        "generator": "tests/reference/make-whisper-fixtures.py",
        "versions": {"torch": torch.__version__, "transformers": transformers.__version__,
                     "openai-whisper": whisper.__version__, "numpy": np.__version__},
        "model": {"id": repo, "revision": commit, "dtype": "float32"},
        "audio": {**audio_desc, "samples": len(pcm), "sample_rate": SAMPLE_RATE,
                  "sha256_pcm_s16le": hashlib.sha256(pcm.astype("<i2").tobytes()).hexdigest()},
        "mel": {"shape": list(mel.shape), "frames_with_audio": frames_with_audio,
                "points": [[b, f, num(mel[b, f])] for b in MEL_BINS if b < mel.shape[0] for f in mel_frames],
                "max_abs_diff_openai_whisper": num(np.abs(mel - ow_mel).max()), **stats(mel)},
        "encoder": {"shape": list(encoded.shape),
                    "points": [[f, ch, num(encoded[f, ch])] for f in ENCODER_FRAMES for ch in channels],
                    **stats(encoded)},
        "decoder_steps": steps,
        "first_window": {"prompt": prompt, "tokens": output,
                         "segments": segments_from_tokens(tokenizer, output, first_timestamp),
                         "text": tokenizer.decode(output, skip_special_tokens=True).strip(),
                         "openai_whisper_decode_agrees": single.tokens + [eot] == output},
        "openai_whisper": {
            "settings": {"temperature": [0.0, 0.2, 0.4, 0.6, 0.8, 1.0], "compression_ratio_threshold": 2.4,
                         "logprob_threshold": -1.0, "no_speech_threshold": 0.6, "condition_on_previous_text": True,
                         "word_timestamps": True, "seed": 0},
            "text": result["text"].strip(),
            "segments": [{"seek": s["seek"], "start": round(s["start"], 2), "end": round(s["end"], 2),
                          "text": s["text"], "tokens": s["tokens"], "temperature": s["temperature"],
                          "avg_logprob": num(s["avg_logprob"]), "compression_ratio": num(s["compression_ratio"]),
                          "no_speech_prob": num(s["no_speech_prob"])} for s in result["segments"]],
            "words": words,
        },
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", nargs="+", default=["tiny", "base"])
    parser.add_argument("--revision", default=None, help="a hub revision to pin (default: the main branch)")
    args = parser.parse_args()
    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    for size in args.models:
        repo, commit, _, processor, model = load(size, args.revision)
        ow_model = openai_model(model)
        folder = OUT / size
        folder.mkdir(parents=True, exist_ok=True)
        for name, desc, pcm in clips():
            data = fixture(repo, commit, processor, model, ow_model, name, desc, pcm)
            (folder / f"{name}.json").write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n")
            print(f"{size}/{name}: {data['first_window']['text'][:70]}")


if __name__ == "__main__":
    main()
