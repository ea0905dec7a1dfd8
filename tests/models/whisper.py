"""A tiny Whisper speech model, real speech, and their numpy references.

    /usr/bin/python3 -m tests.models.whisper OUT_DIR [speech] [model] [lid] [bench SECONDS]

speech: espeak-ng sentences resampled to 16 kHz mono float32 by sox
  speech.f32, empty.f32, one_second.f32   raw little-endian float32 PCM (one_second is the first
                                          16000 samples of the speech)
  mel.safetensors                         "speech", "empty", "one_second": the log-mel spectrogram
                                          [80, n_frames] that numpy computes (rfft in float64,
                                          a Slaney filterbank of its own) of each
model (needs speech): a Whisper of width 64, 2 + 2 layers, 4 heads, 80 mel bins, the default
  vocabulary size with the real special and timestamp ids
  decoder.vez          the text blobs (config, byte-level vocabulary, merges with a comment line,
                       a blank line and CRLF ends, added tokens) and the decoder tensors
  encoder.vez          the encoder tensors
  missing_norm_bias.vez, missing_two.vez, bad_shape.vez
                       the decoder file with "model.decoder.layer_norm.bias" left out; with
                       "model.decoder.embed_positions.weight" and a layer-0 weight left out; with
                       decoder layer 1's fc2 weight [64, 64]
  refs.safetensors     the mel window, the encoder output, the decode runs and their logits, and
                       four greedy tokens under the decoding rules with their top-two gaps
  tokenizer_cases.json texts and the ids a Python byte-level BPE gives them
  Some projections and the token table are affine-quantised (4 and 8 bit), the decoder's
  positional table is stored quantised, some tensors are bfloat16 and some float32; a k_proj bias
  is stored (and must be ignored), some optional biases are left out, and the decoder file holds a
  stray copy of an encoder tensor that the encoder file's copy must win over.
lid (needs model): the language head in both forms (lid.bin, lid.safetensors), a head with tied
  language scores (lid_tie.bin), crafted safetensors heads with the message each must fail with
  (lid_cases.json), and the head's numpy result on the encoder output (lid_refs.json).
bench SECONDS: bench.f32, the speech repeated to SECONDS seconds, and bench.json with the time
  numpy takes for its log-mel (the same steps with numpy's FFT), best of three.
Every reference is computed in float64 from the values the C++ side computes with (float16
rounding of every stored tensor, the dequantised values of quantised ones).
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
import model_files as mf  # noqa: E402
from vez_file import Writer  # noqa: E402

from tests.models.mmbert import affine_quantize, learn_merges, merge_pair  # noqa: E402

SENTENCES = ("The quick brown fox jumps over the lazy dog. "
             "Speech recognition turns sound into words, one window at a time.")
SAMPLE_RATE, N_FFT, HOP, PAD_SECONDS = 16000, 400, 160, 30

D, HEADS, FFN, ENC_LAYERS, DEC_LAYERS, MELS = 64, 4, 128, 2, 2, 80
VOCAB, SOURCE_POSITIONS, TARGET_POSITIONS = 51866, 1500, 448
EOT, SOT, FIRST_LANGUAGE, TRANSLATE, TRANSCRIBE = 50257, 50258, 50259, 50359, 50360
START_OF_LM, START_OF_PREV, NO_SPEECH, NO_TIMESTAMPS, TIMESTAMP_BEGIN = 50361, 50362, 50363, 50364, 50365
LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr "
             "bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km "
             "sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha "
             "ba jw su yue").split()
CORPUS = ("the quick brown fox jumps over the lazy dog and the dog sleeps while the fox runs "
          "speech recognition turns sound into words one window at a time hello world")
MERGES = 120
TOKENIZER_TEXTS = ["Hello world", "the quick brown fox", " leading and  double spaces",
                   "caf\u00e9 \u4e2d\u6587 \U0001F600!", "x", "tab\there\r\nnewline"]


# ---- log-mel ----

def hz_to_mel(f):
    f = np.asarray(f, np.float64)
    linear = f / (200.0 / 3.0)
    logarithmic = 1000.0 / (200.0 / 3.0) + np.log(np.maximum(f, 1e-30) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f >= 1000.0, logarithmic, linear)


def mel_to_hz(m):
    m = np.asarray(m, np.float64)
    min_log_mel = 1000.0 / (200.0 / 3.0)
    return np.where(m >= min_log_mel, 1000.0 * np.exp((m - min_log_mel) * (np.log(6.4) / 27.0)), m * (200.0 / 3.0))


def slaney_filterbank(n_mels, max_frequency=8000.0):
    freqs = SAMPLE_RATE * np.arange(N_FFT // 2 + 1) / N_FFT
    hz = mel_to_hz(np.linspace(0.0, float(hz_to_mel(max_frequency)), n_mels + 2))
    ramps = hz[:, None] - freqs[None, :]
    lower = -ramps[:-2] / np.diff(hz)[:-1, None]
    upper = ramps[2:] / np.diff(hz)[1:, None]
    return np.maximum(0.0, np.minimum(lower, upper)) * (2.0 / (hz[2:] - hz[:-2]))[:, None]


def log_mel(pcm, n_mels=MELS, chunk=4096):
    """[n_mels, n_frames] float32: reflection without sample 0, 30 s of silence, a periodic Hann
    window, power spectrum, Slaney bank, log10, clamp 8 below the maximum, (x + 4) / 4."""
    pcm = np.asarray(pcm, np.float32)
    n, h = len(pcm), N_FFT // 2
    buf = np.zeros(n + SAMPLE_RATE * PAD_SECONDS + 2 * h, np.float32)
    buf[h:h + n] = pcm
    for i in range(h):
        buf[i] = pcm[h - i] if h - i < n else 0.0
    n_frames = (len(buf) - N_FFT) // HOP
    transformed = min(n_frames, (n + h) // HOP + 1)
    theta = (2.0 * np.pi * np.arange(N_FFT) / N_FFT).astype(np.float32)
    window = (0.5 * (1.0 - np.cos(theta))).astype(np.float32).astype(np.float64)
    bank = slaney_filterbank(n_mels).astype(np.float32).astype(np.float64)
    logs = np.empty((transformed, n_mels))
    for start in range(0, transformed, chunk):
        frames = np.arange(start, min(start + chunk, transformed))
        offsets = frames * HOP
        index = offsets[:, None] + np.arange(N_FFT)[None, :]
        available = np.minimum(N_FFT, n + h - offsets)[:, None]
        x = np.where(np.arange(N_FFT)[None, :] < available, buf[np.minimum(index, len(buf) - 1)], 0.0)
        spectrum = np.fft.rfft(x * window, axis=1)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        logs[frames] = np.log10(np.maximum(power @ bank.T, 1e-10))
    data = np.full((n_mels, n_frames), np.float32(np.log10(np.float32(1e-10))), np.float32)
    data[:, :transformed] = logs.T.astype(np.float32)
    threshold = np.float32(logs.max()) - np.float32(8.0)
    return ((np.float32(4.0) + np.maximum(data, threshold)) / np.float32(4.0)).astype(np.float32)


def speak(out):
    wav = os.path.join(out, "speech.wav")
    raw = os.path.join(out, "speech.f32")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "165", "-w", wav, SENTENCES], check=True)
    subprocess.run(["sox", wav, "-r", str(SAMPLE_RATE), "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                    raw], check=True)
    os.remove(wav)
    return np.fromfile(raw, np.float32)


def write_speech(out):
    pcm = speak(out)
    np.zeros(0, np.float32).tofile(os.path.join(out, "empty.f32"))
    pcm[:SAMPLE_RATE].tofile(os.path.join(out, "one_second.f32"))
    mf.write_safetensors(os.path.join(out, "mel.safetensors"), {
        "speech": log_mel(pcm), "empty": log_mel(np.zeros(0, np.float32)), "one_second": log_mel(pcm[:SAMPLE_RATE])})


def write_bench(out, seconds):
    pcm = speak(out)
    pcm = np.tile(pcm, int(math.ceil(seconds * SAMPLE_RATE / len(pcm))))[:seconds * SAMPLE_RATE]
    pcm.tofile(os.path.join(out, "bench.f32"))
    best = None
    for _ in range(3):
        start = time.perf_counter()
        log_mel(pcm)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    with open(os.path.join(out, "bench.json"), "w") as f:
        json.dump({"numpy_seconds": best, "samples": int(len(pcm))}, f)


# ---- tokenizer ----

def byte_encoder():
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def train_merges():
    enc = byte_encoder()
    return learn_merges([[enc[b] for b in (" " + w).encode()] for w in CORPUS.split(" ")], MERGES)


def bpe_encode(text, ranks, vocab):
    """Whole-text byte-level BPE: repeatedly join every occurrence of the best-ranked pair."""
    enc = byte_encoder()
    symbols = [enc[b] for b in text.encode()]
    while len(symbols) > 1:
        present = [p for p in zip(symbols, symbols[1:]) if p in ranks]
        if not present:
            break
        symbols = merge_pair(symbols, min(present, key=ranks.get))
    return [vocab[s] for s in symbols]


def tokenizer_blobs():
    enc = byte_encoder()
    merges = train_merges()
    vocab = {enc[b]: b for b in range(256)}
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    added = {"<|endoftext|>": EOT, "<|startoftranscript|>": SOT, "<|translate|>": TRANSLATE,
             "<|transcribe|>": TRANSCRIBE, "<|startoflm|>": START_OF_LM, "<|startofprev|>": START_OF_PREV,
             "<|nospeech|>": NO_SPEECH, "<|notimestamps|>": NO_TIMESTAMPS}
    for i, code in enumerate(LANGUAGES):
        added["<|%s|>" % code] = FIRST_LANGUAGE + i
    for i in range(VOCAB - TIMESTAMP_BEGIN):
        added["<|%.2f|>" % (i * 0.02)] = TIMESTAMP_BEGIN + i
    # A comment line, a blank line and CRLF ends: the ranks are those of the bare lines.
    merges_text = "#version: 0.2\r\n\r\n" + "".join("%s %s\r\n" % m for m in merges)
    ranks = {m: r for r, m in enumerate(merges)}
    cases = [{"text": t, "ids": bpe_encode(t, ranks, vocab)} for t in TOKENIZER_TEXTS]
    blobs = {"whisper/vocab.json": json.dumps(vocab, ensure_ascii=False),
             "whisper/added_tokens.json": json.dumps(added), "whisper/merges.txt": merges_text}
    return blobs, cases


# ---- the network ----

def config():
    return {"model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"], "d_model": D,
            "encoder_layers": ENC_LAYERS, "decoder_layers": DEC_LAYERS, "encoder_attention_heads": HEADS,
            "decoder_attention_heads": HEADS, "encoder_ffn_dim": FFN, "decoder_ffn_dim": FFN, "vocab_size": VOCAB,
            "num_mel_bins": MELS, "max_source_positions": SOURCE_POSITIONS,
            "max_target_positions": TARGET_POSITIONS, "bos_token_id": EOT, "eos_token_id": EOT,
            "pad_token_id": EOT, "decoder_start_token_id": SOT, "activation_function": "gelu",
            "scale_embedding": False}


def weights(seed=42):
    """name -> float32 weights in the stored layout."""
    rng = np.random.default_rng(seed)

    def normal(shape, std):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    w = {"model.encoder.conv1.weight": normal((D, MELS, 3), 1 / math.sqrt(MELS * 3)),
         "model.encoder.conv1.bias": normal((D,), 0.05),
         "model.encoder.conv2.weight": normal((D, D, 3), 1 / math.sqrt(D * 3)),
         "model.encoder.conv2.bias": normal((D,), 0.05),
         "model.encoder.embed_positions.weight": normal((SOURCE_POSITIONS, D), 0.2),
         "model.decoder.embed_tokens.weight": normal((VOCAB, D), 0.3),
         "model.decoder.embed_positions.weight": normal((TARGET_POSITIONS, D), 0.2)}
    for side in ("encoder", "decoder"):
        w["model.%s.layer_norm.weight" % side] = 1 + normal((D,), 0.1)
        w["model.%s.layer_norm.bias" % side] = normal((D,), 0.1)
        for layer in range(ENC_LAYERS if side == "encoder" else DEC_LAYERS):
            prefix = "model.%s.layers.%d" % (side, layer)
            norms = ["self_attn_layer_norm", "final_layer_norm"]
            attns = ["self_attn"]
            if side == "decoder":
                norms.append("encoder_attn_layer_norm")
                attns.append("encoder_attn")
            for norm in norms:
                w["%s.%s.weight" % (prefix, norm)] = 1 + normal((D,), 0.1)
                w["%s.%s.bias" % (prefix, norm)] = normal((D,), 0.1)
            for attn in attns:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    w["%s.%s.%s.weight" % (prefix, attn, proj)] = normal((D, D), 1 / math.sqrt(D))
                    w["%s.%s.%s.bias" % (prefix, attn, proj)] = normal((D,), 0.05)
            w[prefix + ".fc1.weight"] = normal((FFN, D), 1 / math.sqrt(D))
            w[prefix + ".fc1.bias"] = normal((FFN,), 0.05)
            w[prefix + ".fc2.weight"] = normal((D, FFN), 1 / math.sqrt(FFN))
            w[prefix + ".fc2.bias"] = normal((D,), 0.05)
    return w


# How tensors are stored: (bits, group) affine-quantised, "bf16", "f32", default float16.
STORAGE = {
    "model.decoder.embed_tokens.weight": (4, 32),
    "model.decoder.embed_positions.weight": (8, 64),
    "model.encoder.layers.1.self_attn.q_proj.weight": (4, 32),
    "model.decoder.layers.0.fc1.weight": (8, 64),
    "model.decoder.layers.1.encoder_attn.v_proj.weight": (4, 64),
    "model.encoder.conv2.weight": "bf16",
    "model.decoder.layers.0.self_attn.out_proj.weight": "bf16",
    "model.decoder.layers.1.final_layer_norm.weight": "bf16",
    "model.encoder.layers.0.fc1.weight": "f32",
    "model.decoder.layers.1.self_attn.q_proj.bias": "f32",
}
# Optional biases left out of the files: the network runs without them.
ABSENT = {"model.encoder.conv1.bias", "model.encoder.layers.0.self_attn.q_proj.bias",
          "model.decoder.layers.1.fc2.bias"}
# Projections that stay quantised when loaded (the others stored quantised become float16).
KEPT_QUANTISED = {"model.decoder.embed_tokens.weight", "model.encoder.layers.1.self_attn.q_proj.weight",
                  "model.decoder.layers.0.fc1.weight", "model.decoder.layers.1.encoder_attn.v_proj.weight"}


def store(writer, name, value):
    """Writes one tensor as STORAGE says; returns the value the C++ side computes with."""
    kind = STORAGE.get(name)
    if isinstance(kind, tuple):
        bits, group = kind
        packed, scales, biases, back = affine_quantize(value, bits, group)
        writer.affine_tensor(name, value.shape[0], value.shape[1], group, bits, packed, scales, biases)
        return back.astype(np.float64) if name in KEPT_QUANTISED else back.astype(np.float16).astype(np.float64)
    if kind == "bf16":
        bits = mf.bf16_bits(value)
        writer.dense_tensor(name, ("bfloat16", bits))
        as_float = (bits.astype(np.uint32) << 16).view(np.float32)
        return as_float.astype(np.float16).astype(np.float64)
    if kind == "f32":
        writer.dense_tensor(name, value)
        return value.astype(np.float16).astype(np.float64)
    writer.dense_tensor(name, value.astype(np.float16))
    return value.astype(np.float16).astype(np.float64)


def erf(x):
    return np.frompyfunc(math.erf, 1, 1)(x).astype(np.float64)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, prefix):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w[prefix + ".weight"] + w[prefix + ".bias"]


def linear(x, w, prefix, bias=True):
    y = x @ w[prefix + ".weight"].T
    return y + w[prefix + ".bias"] if bias and prefix + ".bias" in w else y


def conv1d(x, weight, bias, stride):
    """x [L, C_in]; weight [C_out, C_in, K]; padding 1."""
    k = weight.shape[2]
    xp = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    length = (xp.shape[0] - k) // stride + 1
    out = np.zeros((length, weight.shape[0]))
    for tap in range(k):
        out += xp[tap:tap + stride * (length - 1) + 1:stride] @ weight[:, :, tap].T
    return out + (bias if bias is not None else 0.0)


def attention(w, prefix, x, source, causal, keep=None):
    """Full attention of queries x [L, D] over source [S, D]; keep collects the softmax weights."""
    q = linear(x, w, prefix + ".q_proj").reshape(len(x), HEADS, -1).transpose(1, 0, 2)
    k = linear(source, w, prefix + ".k_proj", bias=False).reshape(len(source), HEADS, -1).transpose(1, 0, 2)
    v = linear(source, w, prefix + ".v_proj").reshape(len(source), HEADS, -1).transpose(1, 0, 2)
    scores = q @ k.transpose(0, 2, 1) / math.sqrt(D // HEADS)
    if causal:
        scores = np.where(np.tril(np.ones((len(x), len(source)), bool), len(source) - len(x)), scores, -np.inf)
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    probs = scores / scores.sum(-1, keepdims=True)
    if keep is not None:
        keep.append(probs)
    o = (probs @ v).transpose(1, 0, 2).reshape(len(x), D)
    return linear(o, w, prefix + ".out_proj")


def encode(w, mel):
    """mel [80, 3000] -> [1500, D]."""
    x = gelu(conv1d(mel.T.astype(np.float16).astype(np.float64), w["model.encoder.conv1.weight"],
                    w.get("model.encoder.conv1.bias"), 1))
    x = gelu(conv1d(x, w["model.encoder.conv2.weight"], w.get("model.encoder.conv2.bias"), 2))
    x = x + w["model.encoder.embed_positions.weight"]
    for layer in range(ENC_LAYERS):
        p = "model.encoder.layers.%d" % layer
        h = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(w, p + ".self_attn", h, h, False)
        h = layer_norm(x, w, p + ".final_layer_norm")
        x = x + linear(gelu(linear(h, w, p + ".fc1")), w, p + ".fc2")
    return layer_norm(x, w, "model.encoder.layer_norm")


def decode(w, tokens, states, keep=None):
    """Logits [L, V] of one row's whole token history (no caches)."""
    x = w["model.decoder.embed_tokens.weight"][tokens] + w["model.decoder.embed_positions.weight"][:len(tokens)]
    for layer in range(DEC_LAYERS):
        p = "model.decoder.layers.%d" % layer
        h = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(w, p + ".self_attn", h, h, True)
        h = layer_norm(x, w, p + ".encoder_attn_layer_norm")
        x = x + attention(w, p + ".encoder_attn", h, states, False, keep)
        h = layer_norm(x, w, p + ".final_layer_norm")
        x = x + linear(gelu(linear(h, w, p + ".fc1")), w, p + ".fc2")
    x = layer_norm(x, w, "model.decoder.layer_norm")
    return x @ w["model.decoder.embed_tokens.weight"].T


PROMPT = [SOT, FIRST_LANGUAGE, TRANSCRIBE]
STEPS = [[[440]], [[300]]]                  # single tokens after the prompt, one row
WIDEN = [0, 0, 0, 0, 0]                     # one row to five
WIDE_STEP = [[11], [260], [72], [300], [5]]
REORDER = [4, 2, 2, 0, 1]
LAST_STEP = [[100], [101], [102], [103], [104]]
HEAD_LIST = [(1, 2), (0, 1), (1, 0)]        # (layer, head): layer 0 gets [1], layer 1 gets [2, 0]


def write_model(out):
    blobs, cases = tokenizer_blobs()
    raw = weights()
    decoder, encoder = Writer(), Writer()
    w = {}
    for name, value in raw.items():
        if name in ABSENT:
            continue
        w[name] = store(encoder if name.startswith("model.encoder.") else decoder, name, value)
    # A stray copy in the decoder file that must lose to the encoder file's.
    decoder.dense_tensor("model.encoder.layer_norm.bias", np.full(D, 7.0, np.float16))
    decoder.blobs.update(blobs)
    decoder.blobs["whisper/config.json"] = json.dumps(config())
    decoder.write(os.path.join(out, "decoder.vez"))
    encoder.write(os.path.join(out, "encoder.vez"))
    with open(os.path.join(out, "tokenizer_cases.json"), "w") as f:
        json.dump(cases, f)

    def variant(path, drop=(), replace=None):
        v = Writer()
        for name, value in raw.items():
            if name in ABSENT or name in drop or name.startswith("model.encoder."):
                continue
            store(v, name, replace[1] if replace and replace[0] == name else value)
        v.blobs.update(decoder.blobs)
        v.write(os.path.join(out, path))

    variant("missing_norm_bias.vez", drop={"model.decoder.layer_norm.bias"})
    variant("missing_two.vez", drop={"model.decoder.embed_positions.weight", "model.decoder.layers.0.fc1.weight"})
    variant("bad_shape.vez", replace=("model.decoder.layers.1.fc2.weight", np.zeros((D, D), np.float32)))

    speech = np.fromfile(os.path.join(out, "speech.f32"), np.float32)
    mel = log_mel(speech)[:, :SAMPLE_RATE * PAD_SECONDS // HOP]
    states = encode(w, mel)
    # The C++ encoder output is float16: the decoder reference starts from the same rounding.
    states16 = states.astype(np.float16).astype(np.float64)
    refs = {"mel": mel, "encoder": states.astype(np.float32),
            "conv2_weight": w["model.encoder.conv2.weight"].astype(np.float32)}
    history = [list(PROMPT)]
    refs["step0"] = decode(w, history[0], states16)[-3:][None].astype(np.float32)
    for i, step in enumerate(STEPS):
        history[0] += step[0]
        refs["step%d" % (i + 1)] = decode(w, history[0], states16)[-1:][None].astype(np.float32)
    history = [list(history[i]) for i in WIDEN]
    for row, token in zip(history, WIDE_STEP):
        row += token
    refs["wide_step"] = np.stack([decode(w, row, states16)[-1:] for row in history]).astype(np.float32)
    history = [list(history[i]) for i in REORDER]
    for row, token in zip(history, LAST_STEP):
        row += token
    refs["last_step"] = np.stack([decode(w, row, states16)[-1:] for row in history]).astype(np.float32)
    keep = []
    refs["trace_logits"] = decode(w, PROMPT, states16, keep)[None].astype(np.float32)
    refs["trace_layer0"] = keep[0][[1]][None].astype(np.float32)
    refs["trace_layer1"] = keep[1][[2, 0]][None].astype(np.float32)
    tokens, gaps = greedy(w, states16, 4)
    refs["greedy_tokens"] = np.array(tokens, np.float32)
    refs["greedy_gaps"] = np.array(gaps, np.float32)
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)
    np.save(os.path.join(out, "encoder_states.npy"), states)


def greedy(w, states, steps):
    """Greedy decoding after PROMPT with the decoding rules of a call without timestamps: special,
    language and timestamp tokens never come and the first token may not end the text. Returns
    the tokens and each step's gap between the best and second-best allowed logit."""
    banned = [SOT, TRANSLATE, TRANSCRIBE, START_OF_LM, START_OF_PREV, NO_SPEECH, NO_TIMESTAMPS]
    banned += list(range(FIRST_LANGUAGE, FIRST_LANGUAGE + len(LANGUAGES)))
    history, tokens, gaps = list(PROMPT), [], []
    for _ in range(steps):
        logits = decode(w, history, states)[-1].copy()
        logits[banned] = -np.inf
        logits[TIMESTAMP_BEGIN:] = -np.inf
        if not tokens:
            logits[EOT] = -np.inf
        order = np.argsort(-logits, kind="stable")
        tokens.append(int(order[0]))
        gaps.append(float(logits[order[0]] - logits[order[1]]))
        history.append(tokens[-1])
    return tokens, gaps


# ---- the language head ----

LID_H, LID_B, LID_LABELS, LID_V = D, 16, ["en", "zh", "de", "fr", "ja"], 3


def lid_arrays(seed=7):
    rng = np.random.default_rng(seed)

    def normal(shape, std):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    c = len(LID_LABELS)
    return [("frame.weight", normal((LID_H, 1), 0.2)), ("frame.bias", normal((1,), 0.1)),
            ("bottleneck_norm.weight", 1 + normal((2 * LID_H,), 0.1)),
            ("bottleneck_norm.bias", normal((2 * LID_H,), 0.1)),
            ("bottleneck.weight", normal((2 * LID_H, LID_B), 0.2)), ("bottleneck.bias", normal((LID_B,), 0.1)),
            ("language.weight", normal((LID_B, c), 0.5)), ("language.bias", normal((c,), 0.1)),
            ("validity.weight", normal((LID_B, LID_V), 0.5)), ("validity.bias", normal((LID_V,), 0.1))]


def write_vlidgate(path, arrays, labels, v=LID_V):
    header = b"VLIDGATE" + np.array([1, LID_H, len(labels), v, LID_B, len(labels)], "<u4").tobytes()
    body = b"".join(np.array([len(l.encode())], "<u4").tobytes() + l.encode() for l in labels)
    with open(path, "wb") as f:
        f.write(header + body + b"".join(np.ascontiguousarray(a, "<f4").tobytes() for _, a in arrays) + b"tail")


def lid_metadata(**changes):
    meta = {"format": "whisper_lid_gate_mlx", "version": "1", "layout": "right_matmul", "hidden_size": str(LID_H),
            "class_count": str(len(LID_LABELS)), "validity_class_count": str(LID_V),
            "bottleneck_size": str(LID_B), "labels_csv": "en,zh,,de,fr,ja"}
    for key, value in changes.items():
        if value is None:
            del meta[key]
        else:
            meta[key] = value
    return meta


def lid_reference(arrays, x, labels):
    a = {name: value.astype(np.float64) for name, value in arrays}
    s = 1 / (1 + np.exp(-(x @ a["frame.weight"] + a["frame.bias"])))
    wts = np.maximum(s, 1e-6)
    wts = wts / (wts.sum() + 1e-8)
    mean = (wts * x).sum(0, keepdims=True)
    std = np.sqrt((wts * (x - mean) ** 2).sum(0, keepdims=True) + 1e-6)
    stats = np.concatenate([mean, std], 1)
    m = stats.mean(-1, keepdims=True)
    n = (stats - m) / np.sqrt(((stats - m) ** 2).mean(-1, keepdims=True) + 1e-5)
    n = n * a["bottleneck_norm.weight"] + a["bottleneck_norm.bias"]
    h = gelu(n @ a["bottleneck.weight"] + a["bottleneck.bias"])
    lang = (h @ a["language.weight"] + a["language.bias"])[0]
    val = (h @ a["validity.weight"] + a["validity.bias"])[0]
    p = np.exp(lang - lang.max())
    p /= p.sum()
    q = np.exp(val - val.max())
    q /= q.sum()
    order = sorted(range(len(p)), key=lambda i: (-p[i], i))
    return {"language_logits": lang.tolist(), "validity_logits": val.tolist(), "language_index": order[0],
            "language": labels[order[0]], "second_index": order[1], "validity_index": int(np.argmax(q)),
            "validity_probability": float(q[0]), "entropy": float(-(p * np.log(p + 1e-12)).sum())}


def write_lid(out):
    arrays = lid_arrays()
    write_vlidgate(os.path.join(out, "lid.bin"), arrays, LID_LABELS)
    tensors = dict(arrays)
    mf.write_safetensors(os.path.join(out, "lid.safetensors"), tensors, metadata=lid_metadata())
    tie = [(n, np.zeros_like(a)) if n.startswith("language.") else (n, a) for n, a in arrays]
    tie[7] = ("language.bias", np.array([0.0, 2.0, 1.0, 2.0, 0.0], np.float32))
    write_vlidgate(os.path.join(out, "lid_tie.bin"), tie, LID_LABELS)
    # Label lengths 0 and 1024 are accepted, 1025 is not.
    write_vlidgate(os.path.join(out, "lid_label_edges.bin"), arrays, ["", "a" * 1024, "de", "fr", "ja"])
    write_vlidgate(os.path.join(out, "lid_label_1025.bin"), arrays, ["en", "a" * 1025, "de", "fr", "ja"])

    cases = []

    def crafted(name, message, metadata=None, replace=None, drop=None):
        t = dict(tensors)
        if replace:
            t[replace[0]] = replace[1]
        if drop:
            del t[drop]
        mf.write_safetensors(os.path.join(out, name), t, metadata=metadata if metadata is not None else lid_metadata())
        cases.append({"file": name, "message": message % {"path": os.path.join(out, name)}})

    crafted("lid_no_format.safetensors", "Missing LID gate metadata 'format' in %(path)s", lid_metadata(format=None))
    crafted("lid_layout.safetensors", "Unsupported MLX LID gate metadata in %(path)s", lid_metadata(layout="left"))
    crafted("lid_version.safetensors", "Unsupported MLX LID gate metadata in %(path)s", lid_metadata(version="2"))
    for value in ("64 ", "0", "1048577", "", "x64", "-1"):
        crafted("lid_hidden_%d.safetensors" % len(cases), "Invalid LID gate metadata 'hidden_size' in %(path)s",
                lid_metadata(hidden_size=value))
    crafted("lid_v1.safetensors", "MLX LID gate needs at least two validity classes in %(path)s",
            lid_metadata(validity_class_count="1"))
    crafted("lid_width.safetensors", "LID gate hidden size 32 does not match Whisper encoder state 64",
            lid_metadata(hidden_size="32"))
    crafted("lid_labels.safetensors", "MLX LID gate label count mismatch in %(path)s",
            lid_metadata(labels_csv="en,zh,de,ja"))
    crafted("lid_no_labels.safetensors", "Missing LID gate metadata 'labels_csv' in %(path)s",
            lid_metadata(labels_csv=None))
    crafted("lid_missing.safetensors", "Missing LID gate tensor 'validity.bias' in %(path)s", drop="validity.bias")
    crafted("lid_shape.safetensors", "Invalid shape for LID gate tensor 'bottleneck.weight' in %(path)s",
            replace=("bottleneck.weight", np.zeros((LID_B, 2 * LID_H), np.float32)))
    crafted("lid_dtype.safetensors", "LID gate tensor 'frame.bias' must be float32 in %(path)s",
            replace=("frame.bias", np.zeros(1, np.float16)))
    cases.append({"file": "lid_label_1025.bin",
                  "message": "Invalid LID gate label length in " + os.path.join(out, "lid_label_1025.bin")})
    with open(os.path.join(out, "lid_cases.json"), "w") as f:
        json.dump(cases, f)

    states = np.load(os.path.join(out, "encoder_states.npy"))
    # The C++ side evaluates the float16 encoder output.
    x = states.astype(np.float16).astype(np.float64)
    refs = {"valid_50": lid_reference(arrays, x[:50], LID_LABELS),
            "valid_all": lid_reference(arrays, x, LID_LABELS)}
    with open(os.path.join(out, "lid_refs.json"), "w") as f:
        json.dump(refs, f)


def main():
    out, cases = sys.argv[1], sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    i = 0
    while i < len(cases):
        case = cases[i]
        if case == "speech":
            write_speech(out)
        elif case == "model":
            write_model(out)
        elif case == "lid":
            write_lid(out)
        elif case == "bench":
            write_bench(out, int(cases[i + 1]))
            i += 1
        else:
            raise SystemExit("unknown fixture: " + case)
        i += 1


if __name__ == "__main__":
    main()
