"""The Whisper models the reference tools and the benchmarks read: one hub snapshot per size, so
every implementation measured reads the same files.

model_folder needs only huggingface_hub; load and openai_model need torch, transformers and
openai-whisper, which are imported when they are called.
"""

import pathlib

from huggingface_hub import snapshot_download

FILES = ["*.json", "*.txt", "model.safetensors"]


def model_folder(size, revision=None):
    """The local snapshot of openai/whisper-<size>; a path is taken as a model folder already."""
    if "/" in size and pathlib.Path(size).is_dir():
        return pathlib.Path(size)
    return pathlib.Path(snapshot_download(f"openai/whisper-{size}", revision=revision, allow_patterns=FILES))


def load(size, revision=None):
    """(repository, commit, folder, processor, model) for transformers in fp32."""
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    folder = model_folder(size, revision)
    # snapshot folders are named after the commit they hold
    commit = folder.name
    processor = WhisperProcessor.from_pretrained(folder)
    model = WhisperForConditionalGeneration.from_pretrained(folder, dtype=torch.float32).eval()
    return f"openai/whisper-{size}", commit, folder, processor, model


# transformers' parameter names to openai-whisper's, applied in order.
RENAMES = [("model.encoder.embed_positions.weight", "encoder.positional_embedding"),
           ("model.decoder.embed_positions.weight", "decoder.positional_embedding"),
           ("model.decoder.embed_tokens", "decoder.token_embedding"),
           ("model.encoder.layer_norm", "encoder.ln_post"), ("model.decoder.layer_norm", "decoder.ln"),
           ("model.", ""), ("layers.", "blocks."), ("self_attn_layer_norm", "attn_ln"),
           ("encoder_attn_layer_norm", "cross_attn_ln"), ("final_layer_norm", "mlp_ln"),
           ("self_attn.", "attn."), ("encoder_attn.", "cross_attn."), ("q_proj", "query"),
           ("k_proj", "key"), ("v_proj", "value"), ("out_proj", "out"), ("fc1", "mlp.0"), ("fc2", "mlp.2")]


def openai_model(hf_model):
    """openai-whisper's model holding the same weights, so both references read one file."""
    import torch
    import whisper

    c = hf_model.config
    dims = whisper.model.ModelDimensions(
        n_mels=c.num_mel_bins, n_audio_ctx=c.max_source_positions, n_audio_state=c.d_model,
        n_audio_head=c.encoder_attention_heads, n_audio_layer=c.encoder_layers, n_vocab=c.vocab_size,
        n_text_ctx=c.max_target_positions, n_text_state=c.d_model, n_text_head=c.decoder_attention_heads,
        n_text_layer=c.decoder_layers)
    model = whisper.model.Whisper(dims)
    state = {}
    for name, tensor in hf_model.state_dict().items():
        if name == "proj_out.weight":
            continue  # tied to the token embedding
        for old, new in RENAMES:
            name = name.replace(old, new)
        state[name] = tensor
    model.load_state_dict(state, strict=True)
    heads = torch.zeros(c.decoder_layers, c.decoder_attention_heads, dtype=torch.bool)
    for layer, head in hf_model.generation_config.alignment_heads:
        heads[layer, head] = True
    model.register_buffer("alignment_heads", heads.to_sparse(), persistent=False)
    return model.eval()
