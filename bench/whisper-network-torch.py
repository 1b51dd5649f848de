"""The same measurement as bench/whisper-network.cpp, on the reference implementation
(transformers on CPU torch, fp32): one 30 s window through the feature extractor and the encoder,
then single-token decoder steps with its key/value cache. Same output line.
Usage: whisper-network-torch.py MODEL-FOLDER WAV THREADS STEPS"""
import resource
import sys
import time
import wave

import numpy
import torch
from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration

folder, path, threads, steps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
torch.set_num_threads(threads)
with wave.open(path) as file:
    samples = numpy.frombuffer(file.readframes(file.getnframes()), dtype=numpy.int16).astype(numpy.float32) / 32768
opening = time.perf_counter()
model = WhisperForConditionalGeneration.from_pretrained(folder, torch_dtype=torch.float32).eval()
extractor = WhisperFeatureExtractor.from_pretrained(folder)
opened = time.perf_counter()
features = extractor(samples, sampling_rate=16000, return_tensors="pt").input_features
melled = time.perf_counter()
with torch.inference_mode():
    encoded_audio = model.model.encoder(features).last_hidden_state
    encoded = time.perf_counter()
    out = model.model.decoder(input_ids=torch.tensor([[50258, 50259, 50359, 50363]]),
                              encoder_hidden_states=encoded_audio, use_cache=True)
    logits = model.proj_out(out.last_hidden_state[:, -1])
    cache = out.cache
    prompted = time.perf_counter()
    for _ in range(steps):
        token = int(logits[0, :-1].argmax())
        out = model.model.decoder(input_ids=torch.tensor([[token]]), encoder_hidden_states=encoded_audio,
                                  cache=cache, use_cache=True)
        logits = model.proj_out(out.last_hidden_state[:, -1])
        cache = out.cache
    decoded = time.perf_counter()
usage = resource.getrusage(resource.RUSAGE_SELF)
print("open_s=%.4f mel_s=%.4f encode_s=%.4f prompt_s=%.4f step_ms=%.3f peak_rss_mb=%.1f cpu_s=%.2f" % (
    opened - opening, melled - opened, encoded - melled, prompted - encoded,
    1000 * (decoded - prompted) / max(1, steps), usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime))
