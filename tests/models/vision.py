"""The packed vision-transformer layers: a tiny encoder and its numpy references in float64.

    /usr/bin/python3 tests/models/vision.py OUT_DIR

writes OUT_DIR/vision/model.safetensors with the weights of one encoder of hidden 32 (2 heads of
16): the patch embedding (channels-last kernel [32, 2, 4, 4, 3] and bias), the learned 4 × 4
position grid "pos_embed.weight", one transformer block ("blocks.0."), a merger with the norm
before the merge ("merger.") and one with the norm after it ("deepstack.", spatial merge size 2,
both into width 24), and OUT_DIR/vision/refs.safetensors:

  attention case: x [300, 32], cu_seqlens [0, 64, 128, 192, 300] (int32), frequencies [300, 8];
    queries, keys, values, rotated_queries, rotated_keys, attention [1, 2, 300, 16] and every
    stage of the block (normed, attention_output, attention_residual, mlp_normed, mlp_output,
    output), each segment attending only within itself;
  rotary_table: the rotary angles of dim 8 for positions 0..5, [6, 4];
  two images: grid_thw [[1, 4, 6], [2, 4, 4]] (int64), their flattened patches [56, 96],
    cu_seqlens per frame [0, 24, 40, 56], per-token frequencies [56, 8] (row angles, then column
    angles, tokens in merge order), and the results: patch_embeds, pos_embeds [56, 32],
    encoded (the block's output over embeds + positions), merged [14, 24] (merger) and
    deepstack_merged [14, 24].
Every float array is float32.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
import model_files as mf  # noqa: E402

HIDDEN, HEADS, HEAD, INTER, OUT = 32, 2, 16, 48, 24
CHANNELS, TEMPORAL, PATCH = 3, 2, 4
GRID, MERGE = 4, 2
EPS = 1e-6
THETA = 10000.0


def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + EPS) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def rotate_half(x):
    h = x.shape[-1] // 2
    return np.concatenate([-x[..., h:], x[..., :h]], axis=-1)


def weights(seed):
    g = np.random.default_rng(seed)
    s = 0.15
    w = {
        "patch_embed.weight": g.normal(0, 0.1, (HIDDEN, TEMPORAL, PATCH, PATCH, CHANNELS)),
        "patch_embed.bias": g.normal(0, 0.1, HIDDEN),
        "pos_embed.weight": g.normal(0, 0.5, (GRID * GRID, HIDDEN)),
        "blocks.0.norm1.weight": 1 + g.normal(0, 0.1, HIDDEN),
        "blocks.0.norm1.bias": g.normal(0, 0.1, HIDDEN),
        "blocks.0.attn.qkv.weight": g.normal(0, s, (3 * HEADS * HEAD, HIDDEN)),
        "blocks.0.attn.qkv.bias": g.normal(0, 0.1, 3 * HEADS * HEAD),
        "blocks.0.attn.proj.weight": g.normal(0, s, (HIDDEN, HEADS * HEAD)),
        "blocks.0.attn.proj.bias": g.normal(0, 0.1, HIDDEN),
        "blocks.0.norm2.weight": 1 + g.normal(0, 0.1, HIDDEN),
        "blocks.0.norm2.bias": g.normal(0, 0.1, HIDDEN),
        "blocks.0.mlp.linear_fc1.weight": g.normal(0, s, (INTER, HIDDEN)),
        "blocks.0.mlp.linear_fc1.bias": g.normal(0, 0.1, INTER),
        "blocks.0.mlp.linear_fc2.weight": g.normal(0, s, (HIDDEN, INTER)),
        "blocks.0.mlp.linear_fc2.bias": g.normal(0, 0.1, HIDDEN),
    }
    merged = HIDDEN * MERGE * MERGE
    for prefix, norm_width in (("merger.", HIDDEN), ("deepstack.", merged)):
        w[prefix + "norm.weight"] = 1 + g.normal(0, 0.1, norm_width)
        w[prefix + "norm.bias"] = g.normal(0, 0.1, norm_width)
        w[prefix + "linear_fc1.weight"] = g.normal(0, 0.1, (merged, merged))
        w[prefix + "linear_fc1.bias"] = g.normal(0, 0.1, merged)
        w[prefix + "linear_fc2.weight"] = g.normal(0, 0.1, (OUT, merged))
        w[prefix + "linear_fc2.bias"] = g.normal(0, 0.1, OUT)
    return {k: f32(v) for k, v in w.items()}


def attention(w, x, cu, freqs):
    """x [S, HIDDEN] → the record of the packed attention; every segment attends within itself."""
    S = x.shape[0]
    qkv = x @ w["blocks.0.attn.qkv.weight"].T + w["blocks.0.attn.qkv.bias"]
    qkv = qkv.reshape(S, 3, HEADS, HEAD).transpose(1, 2, 0, 3)  # [3, H, S, D]
    q, k, v = qkv[0], qkv[1], qkv[2]
    angles = np.concatenate([freqs, freqs], axis=-1)[None]  # [1, S, D]
    rq = q * np.cos(angles) + rotate_half(q) * np.sin(angles)
    rk = k * np.cos(angles) + rotate_half(k) * np.sin(angles)
    out = np.zeros_like(v)
    for b, e in zip(cu[:-1], cu[1:]):
        scores = rq[:, b:e] @ rk[:, b:e].transpose(0, 2, 1) / math.sqrt(HEAD)
        p = np.exp(scores - scores.max(axis=-1, keepdims=True))
        p /= p.sum(axis=-1, keepdims=True)
        out[:, b:e] = p @ v[:, b:e]
    merged = out.transpose(1, 0, 2).reshape(S, HEADS * HEAD)
    proj = merged @ w["blocks.0.attn.proj.weight"].T + w["blocks.0.attn.proj.bias"]
    return {"queries": q[None], "keys": k[None], "values": v[None], "rotated_queries": rq[None],
            "rotated_keys": rk[None], "attention": out[None], "attention_output": proj}


def block(w, x, cu, freqs):
    p = "blocks.0."
    normed = layer_norm(x, w[p + "norm1.weight"], w[p + "norm1.bias"])
    r = attention(w, normed, cu, freqs)
    residual = x + r["attention_output"]
    mlp_normed = layer_norm(residual, w[p + "norm2.weight"], w[p + "norm2.bias"])
    hidden = gelu_tanh(mlp_normed @ w[p + "mlp.linear_fc1.weight"].T + w[p + "mlp.linear_fc1.bias"])
    mlp = hidden @ w[p + "mlp.linear_fc2.weight"].T + w[p + "mlp.linear_fc2.bias"]
    r.update({"normed": normed, "attention_residual": residual, "mlp_normed": mlp_normed, "mlp_output": mlp,
              "output": residual + mlp})
    return r


def rotary_table(dim, n):
    inv = 1.0 / THETA ** (np.arange(0, dim, 2) / dim)
    return np.outer(np.arange(n), inv)


def merge_order(h, w):
    """(row, column) of each token of one frame, m × m blocks contiguous."""
    return [(bi * MERGE + i, bj * MERGE + j) for bi in range(h // MERGE) for bj in range(w // MERGE)
            for i in range(MERGE) for j in range(MERGE)]


def position_embeds(table, t, h, w):
    """Bilinear, corner-aligned resampling of the GRID × GRID table to h × w, in merge order."""
    ys = np.linspace(0, GRID - 1, h) if h > 1 else np.zeros(1)
    xs = np.linspace(0, GRID - 1, w) if w > 1 else np.zeros(1)
    grid = table.reshape(GRID, GRID, -1)
    out = []
    for r, c in merge_order(h, w):
        y0, x0 = int(ys[r]), int(xs[c])
        y1, x1 = min(y0 + 1, GRID - 1), min(x0 + 1, GRID - 1)
        fy, fx = ys[r] - y0, xs[c] - x0
        out.append((1 - fy) * (1 - fx) * grid[y0, x0] + (1 - fy) * fx * grid[y0, x1] +
                   fy * (1 - fx) * grid[y1, x0] + fy * fx * grid[y1, x1])
    return np.tile(np.stack(out), (t, 1))


def merger(w, prefix, x, norm_after):
    merged_width = HIDDEN * MERGE * MERGE
    if norm_after:
        m = layer_norm(x.reshape(-1, merged_width), w[prefix + "norm.weight"], w[prefix + "norm.bias"])
    else:
        m = layer_norm(x, w[prefix + "norm.weight"], w[prefix + "norm.bias"]).reshape(-1, merged_width)
    hidden = gelu(m @ w[prefix + "linear_fc1.weight"].T + w[prefix + "linear_fc1.bias"])
    return hidden @ w[prefix + "linear_fc2.weight"].T + w[prefix + "linear_fc2.bias"]


def main():
    out = os.path.join(sys.argv[1], "vision")
    os.makedirs(out, exist_ok=True)
    w = weights(400)
    mf.write_safetensors(os.path.join(out, "model.safetensors"), w)
    d = {k: v.astype(np.float64) for k, v in w.items()}
    g = np.random.default_rng(401)

    refs = {}
    x = f32(g.normal(0, 1, (300, HIDDEN)))
    cu = np.array([0, 64, 128, 192, 300], dtype=np.int32)
    freqs = f32(g.uniform(0, 6, (300, HEAD // 2)))
    refs.update({"x": x, "cu_seqlens": cu, "frequencies": freqs})
    refs.update({k: f32(v) for k, v in block(d, x.astype(np.float64), cu, freqs.astype(np.float64)).items()})
    refs["rotary_table"] = f32(rotary_table(HEAD // 2, 6))

    grid = np.array([[1, 4, 6], [2, 4, 4]], dtype=np.int64)
    volume = CHANNELS * TEMPORAL * PATCH * PATCH
    patches = f32(g.normal(0, 1, (int(sum(t * h * w for t, h, w in grid)), volume)))
    kernel = d["patch_embed.weight"]  # [o, t, y, x, c]; a patch row is (c, t, y, x)
    flat_kernel = kernel.transpose(0, 4, 1, 2, 3).reshape(HIDDEN, volume)
    patch_embeds = patches.astype(np.float64) @ flat_kernel.T + d["patch_embed.bias"]
    pos = np.concatenate([position_embeds(d["pos_embed.weight"], t, h, w) for t, h, w in grid])
    table = rotary_table(HEAD // 2, int(grid[:, 1:].max()))
    token_freqs = np.concatenate([np.concatenate([table[[r for r, _ in merge_order(h, w)]],
                                                  table[[c for _, c in merge_order(h, w)]]], axis=1)
                                  for t, h, w in grid for _ in range(t)])
    frames = [h * w for t, h, w in grid for _ in range(t)]
    image_cu = np.concatenate([[0], np.cumsum(frames)]).astype(np.int32)
    encoded = block(d, patch_embeds + pos, image_cu, token_freqs)["output"]
    refs.update({"grid_thw": grid, "patches": patches, "image_cu_seqlens": image_cu,
                 "token_frequencies": f32(token_freqs), "patch_embeds": f32(patch_embeds), "pos_embeds": f32(pos),
                 "encoded": f32(encoded), "merged": f32(merger(d, "merger.", encoded, False)),
                 "deepstack_merged": f32(merger(d, "deepstack.", encoded, True))})
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


if __name__ == "__main__":
    main()
