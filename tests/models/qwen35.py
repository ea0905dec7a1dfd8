"""The Qwen3.5 text model: a tiny hybrid configuration and numpy references of what the model
code computes from it.

    /usr/bin/python3 tests/models/qwen35.py OUT_DIR

writes under OUT_DIR:

model/config.json: the tiny model (hidden 64, four layers: gated-delta 0-2 and full attention 3,
given by "layer_types"; interleaved multimodal rotary sections (2, 1, 1) over a rotary width of 8
of a 32-wide head). model_interval/config.json: the same layers given by "layer_types": [] and
"full_attention_interval": 4. config.vez: a .vez weight cache whose only content is the first
configuration as the blob "qwen35/config.json"; empty.vez: a cache without it.

model/model.safetensors: random float32 weights of that model under "model.language_model.",
convolutions as [C, 1, K] and, as checkpoints of that layout do, the decoder, attention-head and
final norms stored minus one (the gated norms of the linear-attention blocks stored whole).
model_mtp/: the same with an extra "mtp.fc.weight"; model_missing/: the same without layer 2's
"dt_bias"; model_mlp_only/config.json: the configuration with "mlp_only_layers": [0] and no
weights at all.

backbone_refs.safetensors: numpy's hidden states of the tiny model (float64, stored float32):
"prompt.ids" [2, 7] (int64) with "prompt.hidden" (before the final norm) and "prompt.output"
[2, 7, 64]; "profile02.output", the same run through layers 0 and 2 only; "padded.ids" and
"padded.mask" (int32) where row 1 is its first four tokens left-padded by three, and
"padded.row1" [4, 64], the output of those four tokens alone; "gdn.output", the prompt's output
with gated-delta layers 1 and 2 started from the states of the GDN-state revision gdn/ (float32
sites). gdn_layer3/ is a revision whose second site targets layer 3, a full-attention layer.

rotary.safetensors: for position ids "text.positions" [2, 5] (rank 2) and "mm.positions"
[3, 2, 5] (three different components), the cos and sin tables "<case>.cos", "<case>.sin"
[2, 5, 8] computed in float64 and stored float32, and "inv_freq" [4].
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vez", "weights", "testdata"))
sys.path.insert(0, HERE)
import linear_attention as la  # noqa: E402
import model_files as mf  # noqa: E402
import task_adapters as ta  # noqa: E402
import vez_file  # noqa: E402

LAYER_TYPES = ["linear_attention", "linear_attention", "linear_attention", "full_attention"]


def text_config():
    return {
        "model_type": "qwen3_5_text",
        "eos_token_id": [248044, 248046],
        "hidden_size": 64,
        "num_hidden_layers": 4,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "intermediate_size": 96,
        "vocab_size": 320,
        "max_position_embeddings": 4096,
        "full_attention_interval": 4,
        "head_dim": 32,
        "linear_num_key_heads": 2,
        "linear_num_value_heads": 4,
        "linear_key_head_dim": 32,
        "linear_value_head_dim": 32,
        "linear_conv_kernel_dim": 4,
        "rms_norm_eps": 1e-6,
        "mtp_num_hidden_layers": 1,
        "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.25,
                            "mrope_interleaved": True, "mrope_section": [2, 1, 1]},
        "layer_types": list(LAYER_TYPES),
        "unknown_text_key": {"ignored": True},
    }


def config():
    return {
        "model_type": "qwen3_5",
        "architectures": ["Qwen3_5ForConditionalGeneration"],
        "tie_word_embeddings": True,
        "vision_start_token_id": 300,
        "vision_end_token_id": 301,
        "image_token_id": 302,
        "video_token_id": 303,
        "text_config": text_config(),
        "vision_config": {
            "model_type": "qwen3_5", "hidden_size": 32, "out_hidden_size": 64, "depth": 2,
            "intermediate_size": 48, "num_heads": 2, "in_channels": 3, "num_position_embeddings": 16,
            "patch_size": 16, "temporal_patch_size": 2, "spatial_merge_size": 2,
            "deepstack_visual_indexes": [],
        },
    }


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def rotary(text, positions):
    """cos, sin [batch, seq, rotary_dim] for position ids [3, batch, seq], in float64."""
    rope = text["rope_parameters"]
    dim = int(rope["partial_rotary_factor"] * text["head_dim"])
    inv_freq = 1.0 / rope["rope_theta"] ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
    section = rope["mrope_section"]
    owner = []
    for i in range(dim // 2):
        if i % 3 == 1 and i < 3 * section[1]:
            owner.append(1)
        elif i % 3 == 2 and i < 3 * section[2]:
            owner.append(2)
        else:
            owner.append(0)
    angles = np.stack([positions[owner[i]].astype(np.float64) * inv_freq[i] for i in range(dim // 2)], axis=-1)
    emb = np.concatenate([angles, angles], axis=-1)
    return inv_freq, np.cos(emb), np.sin(emb)


SHIFTED_SUFFIXES = (".input_layernorm.weight", ".post_attention_layernorm.weight", ".q_norm.weight",
                    ".k_norm.weight")


def backbone_weights(text, seed=3501):
    """Every tensor of the text backbone by checkpoint name, norms stored whole."""
    g = np.random.default_rng(seed)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    H, I = text["hidden_size"], text["intermediate_size"]
    hk, hv = text["linear_num_key_heads"], text["linear_num_value_heads"]
    dk, dv = text["linear_key_head_dim"], text["linear_value_head_dim"]
    hq, hkv, d = text["num_attention_heads"], text["num_key_value_heads"], text["head_dim"]
    K = text["linear_conv_kernel_dim"]
    s = 0.1
    norm = lambda n: f32(1 + g.normal(0, 0.1, n))  # noqa: E731
    mat = lambda rows, cols: f32(g.normal(0, s, (rows, cols)))  # noqa: E731
    w = {"model.language_model.embed_tokens.weight": f32(g.normal(0, 1, (text["vocab_size"], H))),
         "model.language_model.norm.weight": norm(H)}
    for i, kind in enumerate(text["layer_types"] or LAYER_TYPES):
        p = "model.language_model.layers.%d." % i
        w[p + "input_layernorm.weight"] = norm(H)
        w[p + "post_attention_layernorm.weight"] = norm(H)
        w[p + "mlp.gate_proj.weight"] = mat(I, H)
        w[p + "mlp.up_proj.weight"] = mat(I, H)
        w[p + "mlp.down_proj.weight"] = mat(H, I)
        if kind == "full_attention":
            a = p + "self_attn."
            w[a + "q_proj.weight"] = mat(2 * hq * d, H)
            w[a + "k_proj.weight"] = mat(hkv * d, H)
            w[a + "v_proj.weight"] = mat(hkv * d, H)
            w[a + "q_norm.weight"] = norm(d)
            w[a + "k_norm.weight"] = norm(d)
            w[a + "o_proj.weight"] = mat(H, hq * d)
        else:
            a = p + "linear_attn."
            c = 2 * hk * dk + hv * dv
            w[a + "in_proj_qkv.weight"] = mat(c, H)
            w[a + "in_proj_z.weight"] = mat(hv * dv, H)
            w[a + "in_proj_a.weight"] = mat(hv, H)
            w[a + "in_proj_b.weight"] = mat(hv, H)
            w[a + "conv1d.weight"] = f32(g.normal(0, 0.4, (c, 1, K)))
            w[a + "A_log"] = f32(g.uniform(-1.5, 0.5, hv))
            w[a + "dt_bias"] = f32(g.normal(0, 0.5, hv))
            w[a + "norm.weight"] = norm(dv)
            w[a + "out_proj.weight"] = mat(H, hv * dv)
    return w


def is_shifted(name):
    return name.endswith(SHIFTED_SUFFIXES) or name == "model.language_model.norm.weight"


def write_backbone(out):
    text = text_config()
    w = backbone_weights(text)
    # A convolution stored [C, 1, K] marks a checkpoint whose norms are stored minus one.
    stored = {k: (v - np.float32(1) if is_shifted(k) else v) for k, v in w.items()}
    mf.write_safetensors(os.path.join(out, "model", "model.safetensors"), stored)
    with_mtp = dict(stored)
    with_mtp["mtp.fc.weight"] = np.zeros((4, 4), np.float32)
    write_json(os.path.join(out, "model_mtp", "config.json"), config())
    mf.write_safetensors(os.path.join(out, "model_mtp", "model.safetensors"), with_mtp)
    missing = dict(stored)
    del missing["model.language_model.layers.2.linear_attn.dt_bias"]
    write_json(os.path.join(out, "model_missing", "config.json"), config())
    mf.write_safetensors(os.path.join(out, "model_missing", "model.safetensors"), missing)
    mlp_only = config()
    mlp_only["text_config"]["mlp_only_layers"] = [0]
    write_json(os.path.join(out, "model_mlp_only", "config.json"), mlp_only)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def rotate_half(x):
    half = x.shape[-1] // 2
    return np.concatenate([-x[..., half:], x[..., :half]], axis=-1)


def full_attention_reference(w, p, x, text):
    """A full-attention decoder layer over one sequence x [S, H] at positions 0..S-1, float64."""
    S = x.shape[0]
    hq, hkv, d = text["num_attention_heads"], text["num_key_value_heads"], text["head_dim"]
    a = p + "self_attn."
    normed = la.rms(x, w[p + "input_layernorm.weight"])
    q_full = (normed @ w[a + "q_proj.weight"].T).reshape(S, hq, 2 * d)
    q, gate = q_full[..., :d], q_full[..., d:]
    k = (normed @ w[a + "k_proj.weight"].T).reshape(S, hkv, d)
    v = (normed @ w[a + "v_proj.weight"].T).reshape(S, hkv, d)
    q = la.rms(q, w[a + "q_norm.weight"])
    k = la.rms(k, w[a + "k_norm.weight"])
    _, cos, sin = rotary(text, np.broadcast_to(np.arange(S), (3, 1, S)))
    cos, sin = cos[0][:, None, :], sin[0][:, None, :]
    rd = cos.shape[-1]
    q = np.concatenate([q[..., :rd] * cos + rotate_half(q[..., :rd]) * sin, q[..., rd:]], axis=-1)
    k = np.concatenate([k[..., :rd] * cos + rotate_half(k[..., :rd]) * sin, k[..., rd:]], axis=-1)
    group = hq // hkv
    attn = np.zeros((S, hq, d))
    for h in range(hq):
        scores = q[:, h] @ k[:, h // group].T / np.sqrt(d) + np.triu(np.full((S, S), -np.inf), 1)
        prob = np.exp(scores - scores.max(axis=-1, keepdims=True))
        attn[:, h] = (prob / prob.sum(axis=-1, keepdims=True)) @ v[:, h // group]
    residual = x + (sigmoid(gate) * attn).reshape(S, hq * d) @ w[a + "o_proj.weight"].T
    return residual + mlp_reference(w, p, residual)


def mlp_reference(w, p, residual):
    post = la.rms(residual, w[p + "post_attention_layernorm.weight"])
    m = p + "mlp."
    return (la.silu(post @ w[m + "gate_proj.weight"].T) * (post @ w[m + "up_proj.weight"].T)) @ w[m + "down_proj.weight"].T


def linear_attention_reference(w, p, x, initial_state=None):
    a = p + "linear_attn."
    names = {"input_norm.weight": p + "input_layernorm.weight", "post_norm.weight": p + "post_attention_layernorm.weight"}
    for n in ("in_proj_qkv.weight", "in_proj_z.weight", "in_proj_a.weight", "in_proj_b.weight", "conv1d.weight",
              "A_log", "dt_bias", "norm.weight", "out_proj.weight"):
        names[n] = a + n
    for n in ("gate_proj.weight", "up_proj.weight", "down_proj.weight"):
        names[n] = p + "mlp." + n
    return la.decoder_reference({k: w[v] for k, v in names.items()}, x, initial_state)["output"]


def backbone_reference(w, text, ids, layers=None, initial_states=None):
    """Hidden states before and after the final norm for one row of token ids, float64;
    initial_states: layer -> recurrent state [1, Hv, Dv, Dk] to start that gated-delta layer."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    h = w["model.language_model.embed_tokens.weight"][ids]
    for i, kind in enumerate(LAYER_TYPES):
        if layers is not None and i not in layers:
            continue
        p = "model.language_model.layers.%d." % i
        if kind == "full_attention":
            h = full_attention_reference(w, p, h, text)
        else:
            h = linear_attention_reference(w, p, h, (initial_states or {}).get(i))
    return h, la.rms(h, w["model.language_model.norm.weight"])


def write_backbone_refs(out):
    text = text_config()
    w = backbone_weights(text)
    g = np.random.default_rng(3502)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    ids = g.integers(0, text["vocab_size"], size=(2, 7)).astype(np.int64)
    refs = {"prompt.ids": ids}
    rows = [backbone_reference(w, text, row) for row in ids]
    refs["prompt.hidden"] = f32(np.stack([r[0] for r in rows]))
    refs["prompt.output"] = f32(np.stack([r[1] for r in rows]))
    refs["profile02.output"] = f32(np.stack([backbone_reference(w, text, row, layers=(0, 2))[1] for row in ids]))
    # Row 1 holds a 4-token prompt after 3 padding positions (id 0, mask 0).
    padded = ids.copy()
    padded[1, :3] = 0
    padded[1, 3:] = ids[1, :4]
    mask = np.ones((2, 7), np.int32)
    mask[1, :3] = 0
    refs["padded.ids"] = padded
    refs["padded.mask"] = mask
    refs["padded.row1"] = f32(backbone_reference(w, text, ids[1, :4])[1])
    # GDN-state revisions: states for gated-delta layers 1 and 2, and one aimed at layer 3, which
    # is full attention.
    states = {}
    for name, layers in (("gdn", (1, 2)), ("gdn_layer3", (1, 3))):
        config = {"adapter_name": name, "parameter_dtype": "float32", "selected_layers": ",".join(map(str, layers)),
                  "enabled": True}
        sites = [{"name": "layer.%d.linear_attn.recurrent_state" % l, "layer_index": l,
                  "num_value_heads": text["linear_num_value_heads"], "key_head_dim": text["linear_key_head_dim"],
                  "value_head_dim": text["linear_value_head_dim"]} for l in layers]
        manifest = {"format": "rudevezu-gdn-state", "format_version": 1, "adapter_name": name, "site_count": 2}
        tensors = {"states.%d.recurrent_state" % i: ta.Tensor(g.normal(0, 0.5, (4, 32, 32))) for i in range(2)}
        ta.write_folder(os.path.join(out, name), config, sites, manifest, tensors)
        if name == "gdn":
            for i, layer in enumerate(layers):
                stored = tensors["states.%d.recurrent_state" % i].values.astype(np.float64)
                states[layer] = np.transpose(stored, (0, 2, 1))[None]
    refs["gdn.output"] = f32(np.stack([backbone_reference(w, text, row, initial_states=states)[1] for row in ids]))
    mf.write_safetensors(os.path.join(out, "backbone_refs.safetensors"), refs)


def write_config(out):
    c = config()
    write_json(os.path.join(out, "model", "config.json"), c)
    interval = config()
    interval["text_config"]["layer_types"] = []
    write_json(os.path.join(out, "model_interval", "config.json"), interval)
    w = vez_file.Writer()
    w.blobs["qwen35/config.json"] = json.dumps(c)
    w.write(os.path.join(out, "config.vez"))
    vez_file.Writer().write(os.path.join(out, "empty.vez"))


def write_rotary(out):
    text = text_config()
    rng = np.random.default_rng(35)
    cases = {
        "text": np.broadcast_to(np.arange(10, dtype=np.int64).reshape(2, 5), (3, 2, 5)),
        "mm": rng.integers(0, 5000, size=(3, 2, 5)).astype(np.int64),
    }
    tensors = {}
    for name, positions in cases.items():
        inv_freq, cos, sin = rotary(text, positions)
        tensors["inv_freq"] = inv_freq.astype(np.float32)
        tensors[name + ".positions"] = np.ascontiguousarray(positions[0] if name == "text" else positions)
        tensors[name + ".cos"] = cos.astype(np.float32)
        tensors[name + ".sin"] = sin.astype(np.float32)
    mf.write_safetensors(os.path.join(out, "rotary.safetensors"), tensors)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_config(out)
    write_rotary(out)
    write_backbone(out)
    write_backbone_refs(out)


if __name__ == "__main__":
    main()
