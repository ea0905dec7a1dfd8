"""Tiny layers of the inference library and their numpy references.

    /usr/bin/python3 -m tests.models.layers OUT_DIR GGML_LIB

writes, under OUT_DIR:
  decoder/model.safetensors   a full-attention decoder layer (float32) with q/k norms and an
                              output gate, and refs.safetensors: its input, rotary tables and the
                              numpy result of every stage, for one prompt and for three prompts
                              packed end to end (1, 17 and 40 tokens)
  linear/                     dense weights (float32/float16/bfloat16) in safetensors, GGUF
                              weights quantised by ggml (q8_0, q4_0, q4_K, f16), an input and
                              x · Wᵀ (+ b) computed from the dequantised blocks
  lora/                       a base model, LoRA adapters as GGUF and .vez, crafted bad adapters,
                              and the expected outputs with the adapters applied
  embedding/                  a GGUF token table (q8_0 and f16) and its dequantised rows
Every array of a refs.safetensors is float32 unless its name says otherwise.
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
import model_files as mf  # noqa: E402
from vez_file import Writer  # noqa: E402

HIDDEN, HQ, HKV, HEAD, INTER = 64, 4, 2, 32, 96
THETA = 10000.0
EPS = 1e-6


def rng(seed):
    return np.random.default_rng(seed)


def rms(x, w, eps=EPS):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def rotary_tables(positions, dim=HEAD):
    inv = THETA ** (-np.arange(0, dim, 2, dtype=np.float64) / dim)
    angles = np.outer(positions, inv)
    angles = np.concatenate([angles, angles], axis=-1)
    return np.cos(angles), np.sin(angles)


def rotate_half(x):
    half = x.shape[-1] // 2
    return np.concatenate([-x[..., half:], x[..., :half]], axis=-1)


def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


# ---- decoder layer ----

def decoder_weights(seed=1):
    g = rng(seed)
    s = 0.08
    return {
        "input_norm.weight": f32(g.normal(0, 0.1, HIDDEN)),  # stored as deviations from one
        "q_proj.weight": f32(g.normal(0, s, (HQ * HEAD * 2, HIDDEN))),
        "k_proj.weight": f32(g.normal(0, s, (HKV * HEAD, HIDDEN))),
        "v_proj.weight": f32(g.normal(0, s, (HKV * HEAD, HIDDEN))),
        "q_norm.weight": f32(g.normal(0, 0.1, HEAD)),
        "k_norm.weight": f32(g.normal(0, 0.1, HEAD)),
        "o_proj.weight": f32(g.normal(0, s, (HIDDEN, HQ * HEAD))),
        "post_norm.weight": f32(g.normal(0, 0.1, HIDDEN)),
        "gate_proj.weight": f32(g.normal(0, s, (INTER, HIDDEN))),
        "up_proj.weight": f32(g.normal(0, s, (INTER, HIDDEN))),
        "down_proj.weight": f32(g.normal(0, s, (HIDDEN, INTER))),
    }


def decoder_reference(w, x, positions):
    """One sequence x [S, HIDDEN] at the given positions; float64 throughout."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = x.astype(np.float64)
    seq = x.shape[0]
    normed = rms(x, w["input_norm.weight"] + 1)
    q_full = (normed @ w["q_proj.weight"].T).reshape(seq, HQ, 2 * HEAD)
    q, gate = q_full[..., :HEAD], q_full[..., HEAD:]
    k = (normed @ w["k_proj.weight"].T).reshape(seq, HKV, HEAD)
    v = (normed @ w["v_proj.weight"].T).reshape(seq, HKV, HEAD)
    q = rms(q, w["q_norm.weight"] + 1)
    k = rms(k, w["k_norm.weight"] + 1)
    cos, sin = rotary_tables(positions)
    q = q * cos[:, None, :] + rotate_half(q) * sin[:, None, :]
    k = k * cos[:, None, :] + rotate_half(k) * sin[:, None, :]
    group = HQ // HKV
    attn = np.zeros((seq, HQ, HEAD))
    for h in range(HQ):
        scores = q[:, h, :] @ k[:, h // group, :].T / np.sqrt(HEAD)
        scores = scores + np.triu(np.full((seq, seq), -np.inf), 1)
        p = np.exp(scores - scores.max(axis=-1, keepdims=True))
        p /= p.sum(axis=-1, keepdims=True)
        attn[:, h, :] = p @ v[:, h // group, :]
    gated = sigmoid(gate) * attn
    attention_output = gated.reshape(seq, HQ * HEAD) @ w["o_proj.weight"].T
    residual = x + attention_output
    post = rms(residual, w["post_norm.weight"] + 1)
    mlp = (silu(post @ w["gate_proj.weight"].T) * (post @ w["up_proj.weight"].T)) @ w["down_proj.weight"].T
    return {
        "normed_input": normed,
        "attention_output": attention_output,
        "attention_residual": residual,
        "post_attention_normed": post,
        "mlp_output": mlp,
        "output": residual + mlp,
        "keys": k.transpose(1, 0, 2),  # [HKV, S, HEAD]
        "values": v.transpose(1, 0, 2),
        "cos": cos,
        "sin": sin,
    }


def write_decoder(out):
    os.makedirs(out, exist_ok=True)
    w = decoder_weights()
    mf.write_safetensors(os.path.join(out, "model.safetensors"), w)
    g = rng(2)
    refs = {}
    x = f32(g.normal(0, 1, (7, HIDDEN)))
    r = decoder_reference(w, x, np.arange(7))
    refs["x"] = x
    for k, v in r.items():
        refs[k] = f32(v)
    lengths = [1, 17, 40]
    xs = [f32(g.normal(0, 1, (n, HIDDEN))) for n in lengths]
    parts = [decoder_reference(w, xi, np.arange(len(xi))) for xi in xs]
    refs["packed_x"] = f32(np.concatenate(xs))
    refs["packed_cu_seqlens"] = np.array([0, 1, 18, 58], dtype=np.int32)
    for name in ("output", "cos", "sin"):
        refs["packed_" + name] = f32(np.concatenate([p[name] for p in parts]))
    for name in ("keys", "values"):
        refs["packed_" + name] = f32(np.concatenate([p[name] for p in parts], axis=1))
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


# ---- linear projections ----

def dequantize_q8_0(blocks, rows, cols):
    raw = np.frombuffer(blocks, dtype=np.uint8).reshape(rows, cols // 32, 34)
    d = raw[..., :2].copy().view(np.float16).astype(np.float64)
    q = raw[..., 2:].view(np.int8).astype(np.float64)
    return (d * q).reshape(rows, cols)


def dequantize_q4_0(blocks, rows, cols):
    raw = np.frombuffer(blocks, dtype=np.uint8).reshape(rows, cols // 32, 18)
    d = raw[..., :2].copy().view(np.float16).astype(np.float64)
    nibbles = raw[..., 2:]
    q = np.concatenate([nibbles & 0x0F, nibbles >> 4], axis=-1).astype(np.float64) - 8
    return (d * q).reshape(rows, cols)


def write_linear(out, lib):
    os.makedirs(out, exist_ok=True)
    g = rng(3)
    rows, cols = 48, 64
    w = f32(g.normal(0, 0.1, (rows, cols)))
    b = f32(g.normal(0, 0.1, rows))
    x = f32(g.normal(0, 1, (2, 5, cols)))
    w16 = w.astype(np.float16)
    wbf = mf.bf16_bits(w)
    mf.write_safetensors(os.path.join(out, "model.safetensors"), {
        "dense.weight": w, "dense.bias": b, "dense_f16.weight": w16, "dense_bf16.weight": ("BF16", wbf)})
    q8 = mf.quantize(lib, "q8_0", w)
    q4 = mf.quantize(lib, "q4_0", w)
    narrow = f32(g.normal(0, 0.1, (16, cols)))
    q8n = mf.quantize(lib, "q8_0", narrow)
    wk = f32(g.normal(0, 0.1, (16, 256)))
    qk = mf.quantize(lib, "q4_K", wk)
    mf.write_gguf(os.path.join(out, "model.gguf"), [("general.architecture", mf.STRING, "tiny")], [
        ("blk.0.attn_q.weight", "q8_0", [rows, cols], q8),
        ("blk.0.ffn_up.weight", "q4_0", [rows, cols], q4),
        ("blk.0.attn_k.weight", "f16", [rows, cols], w16.tobytes()),
        ("blk.0.attn_v.weight", "q4_K", [16, 256], qk),
        ("blk.0.attn_q.bias", "f32", [rows], b.tobytes()),
        ("blk.0.attn_output.weight", "q8_0", [16, cols], q8n),
    ])
    x64 = x.astype(np.float64)
    bf = np.frombuffer((wbf.astype(np.uint32) << 16).tobytes(), dtype=np.float32).reshape(rows, cols)
    xk = f32(g.normal(0, 1, (3, 256)))
    refs = {
        "x": x,
        "xk": xk,
        "dense": f32(x64 @ w.T.astype(np.float64) + b),
        "dense_f16": f32(x64 @ w16.astype(np.float64).T),
        "dense_bf16": f32(x64 @ bf.astype(np.float64).T),
        "q8_0": f32(x64 @ dequantize_q8_0(q8, rows, cols).T + b),
        "q4_0": f32(x64 @ dequantize_q4_0(q4, rows, cols).T),
        "f16": f32(x64 @ w16.astype(np.float64).T),
        "q8_0_narrow": f32(x64 @ dequantize_q8_0(q8n, 16, cols).T),
        "q4_K_approx": f32(xk.astype(np.float64) @ wk.T.astype(np.float64)),
    }
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


# ---- LoRA ----

LORA_TARGETS = ["blk.0.attn_q.weight", "blk.0.ffn_gate.weight", "blk.0.ffn_up.weight"]
RANK = 4


def adapter_kvs(general_type="adapter", alpha=16.0):
    kvs = [("general.type", mf.STRING, general_type), ("adapter.type", mf.STRING, "lora")]
    if alpha is not None:
        kvs.append(("adapter.lora.alpha", mf.F32, alpha))
    return kvs


def write_lora(out):
    os.makedirs(out, exist_ok=True)
    g = rng(4)
    rows, cols = 48, 64
    base = {name: f32(g.normal(0, 0.1, (rows, cols))) for name in LORA_TARGETS}
    mf.write_safetensors(os.path.join(out, "base.safetensors"), base)
    pairs = {name: (f32(g.normal(0, 0.1, (RANK, cols))), f32(g.normal(0, 0.1, (rows, RANK)))) for name in LORA_TARGETS}
    tensors = []
    for name in LORA_TARGETS:
        a, b = pairs[name]
        tensors.append((name + ".lora_a", "f32", list(a.shape), a.tobytes()))
        tensors.append((name + ".lora_b", "f32", list(b.shape), b.tobytes()))
    norm = f32(np.ones(cols))
    mf.write_gguf(os.path.join(out, "adapter.gguf"), adapter_kvs(),
                  tensors + [("output_norm.weight", "f32", [cols], norm.tobytes())])
    mf.write_gguf(os.path.join(out, "adapter_no_alpha.gguf"), adapter_kvs(alpha=None), tensors)
    mf.write_gguf(os.path.join(out, "model_type.gguf"), adapter_kvs("model"), tensors)
    mf.write_gguf(os.path.join(out, "a_without_b.gguf"), adapter_kvs(), [tensors[0]])
    mf.write_gguf(os.path.join(out, "bad_suffix.gguf"), adapter_kvs(),
                  tensors + [("token_embd.weight", "f32", [cols], norm.tobytes())])

    def vez(name, alpha_blob=None, metadata=None):
        cache = Writer()
        for target in LORA_TARGETS:
            a, b = pairs[target]
            cache.dense_tensor(target + ".lora_a", a)
            cache.dense_tensor(target + ".lora_b", b)
        if alpha_blob is not None:
            cache.blobs["lora/adapter.lora.alpha"] = alpha_blob
        if metadata is not None:
            cache.blobs["vez/lora_adapter.json"] = metadata
        cache.write(os.path.join(out, name))

    profile = ('{"adapter.lora.alpha": 8, "layer_activation": {"schema_version": 1, "architecture": "tiny", '
               '"original_num_layers": 4, "retained_layer_ids": %s, "profile_name": "%s"}}')
    vez("adapter.vez", alpha_blob="8.0")
    vez("alpha_trailing.vez", alpha_blob="8.0x")
    vez("alpha_string.vez", metadata='{"adapter.lora.alpha": "8"}')
    vez("profile.vez", metadata=profile % ("[0, 2]", "even"))
    vez("profile_unnamed.vez", metadata=profile % ("[0, 2]", ""))
    vez("profile_other.vez", metadata=profile % ("[1, 3]", "odd"))
    vez("ids_repeated.vez", metadata=profile % ("[0, 2, 2]", "bad"))
    vez("ids_out_of_range.vez", metadata=profile % ("[0, 4]", "bad"))

    x = f32(g.normal(0, 1, (3, cols)))
    x64 = x.astype(np.float64)
    refs = {"x": x}
    for name in LORA_TARGETS:
        a, b = (m.astype(np.float64) for m in pairs[name])
        base_y = x64 @ base[name].astype(np.float64).T
        delta = (x64 @ a.T) @ b.T
        refs[name + ".base"] = f32(base_y)
        refs[name + ".gguf"] = f32(base_y + delta * (16.0 / RANK))  # alpha 16, scale 1
        refs[name + ".vez"] = f32(base_y + delta * (8.0 / RANK))    # alpha 8, scale 1
        refs[name + ".folded"] = f32(base[name].astype(np.float64) + (b @ a) * (16.0 / RANK))
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


# ---- token embedding ----

def write_embedding(out, lib):
    os.makedirs(out, exist_ok=True)
    g = rng(5)
    vocab, dims = 100, 64
    table = f32(g.normal(0, 0.5, (vocab, dims)))
    q8 = mf.quantize(lib, "q8_0", table)
    t16 = table.astype(np.float16)
    mf.write_gguf(os.path.join(out, "model.gguf"), [("general.architecture", mf.STRING, "tiny")], [
        ("token_embd.weight", "q8_0", [vocab, dims], q8),
        ("token_embd_f16.weight", "f16", [vocab, dims], t16.tobytes()),
    ])
    hidden = f32(g.normal(0, 1, (3, dims)))
    deq = dequantize_q8_0(q8, vocab, dims)
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), {
        "q8_0_table": f32(deq), "f16_table": f32(t16), "hidden": hidden,
        "q8_0_logits": f32(hidden.astype(np.float64) @ deq.T)})


def main():
    out, lib = sys.argv[1], sys.argv[2]
    write_decoder(os.path.join(out, "decoder"))
    write_linear(os.path.join(out, "linear"), lib)
    write_lora(os.path.join(out, "lora"))
    write_embedding(os.path.join(out, "embedding"), lib)


if __name__ == "__main__":
    main()
