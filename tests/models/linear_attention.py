"""Gated delta-state linear attention: random inputs and the recurrence token by token in float64.

    /usr/bin/python3 tests/models/linear_attention.py OUT_DIR

writes OUT_DIR/gated_delta/CASE.safetensors for each case below, and OUT_DIR/conv/kK.safetensors
for the causal depthwise convolution with K taps (see write_conv), and OUT_DIR/decoder/ with a
linear-attention decoder layer and its references (see write_decoder). Each file holds the
parameters (a_log, dt_bias), the inputs (queries, keys [B, T, Hk, Dk], values [B, T, Hv, Dv],
decay_input, update_gate_input [B, T, Hv], state [B, Hv, Dv, Dk], mask [B, T] as int32) and the
references: beta, decay, and for the run without a mask output, final_state and history (the
state after every token), for the run with the mask masked_output, masked_state and
masked_history. Queries and keys are normalised and scaled as the block hands them over, so the
recurrence stays bounded. Every float array is float32.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
import model_files as mf  # noqa: E402

# name: (B, T, Hk, Hv, Dk, Dv)
CASES = {
    # grouped heads, Dv not a multiple of 4, a mask with a fully masked row
    "grouped": (3, 9, 2, 4, 64, 38),
    # Dk not a multiple of 32: no step kernel
    "wide": (1, 5, 1, 2, 48, 16),
    # long enough for several chunks (Dk = Dv)
    "long": (2, 200, 1, 2, 32, 32),
}


def softplus(x):
    return np.logaddexp(x, 0.0)


def gates(a_log, dt_bias, decay_input, update_gate_input):
    beta = 1.0 / (1.0 + np.exp(-update_gate_input))
    decay = np.exp(-np.exp(a_log) * softplus(decay_input + dt_bias))
    return beta, decay


def recurrence(q, k, v, beta, decay, state, mask=None):
    """q, k [B, T, Hv, Dk] (already expanded), v [B, T, Hv, Dv]; returns outputs, final state,
    and the state after every token."""
    B, T, H, _ = q.shape
    S = state.copy()
    ys, hist = [], []
    for t in range(T):
        prev = S.copy()
        S = S * decay[:, t, :, None, None]
        mem = np.einsum("bhvk,bhk->bhv", S, k[:, t])
        delta = (v[:, t] - mem) * beta[:, t, :, None]
        S = S + delta[..., None] * k[:, t, :, None, :]
        y = np.einsum("bhvk,bhk->bhv", S, q[:, t])
        if mask is not None:
            keep = mask[:, t] != 0
            S = np.where(keep[:, None, None, None], S, prev)
            y = np.where(keep[:, None, None], y, 0.0)
        ys.append(y)
        hist.append(S.copy())
    return np.stack(ys, axis=1), S, np.stack(hist, axis=1)


def normalised(x, scale):
    return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + 1e-6) * scale


def write_case(path, seed, B, T, Hk, Hv, Dk, Dv):
    g = np.random.default_rng(seed)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    a_log = f32(g.uniform(-1.5, 0.5, Hv))
    dt_bias = f32(g.normal(0, 0.5, Hv))
    q = f32(normalised(g.normal(0, 1, (B, T, Hk, Dk)), Dk ** -0.5))
    k = f32(normalised(g.normal(0, 1, (B, T, Hk, Dk)), 1.0))
    v = f32(g.normal(0, 1, (B, T, Hv, Dv)))
    decay_input = f32(g.normal(0, 2, (B, T, Hv)))
    update_gate_input = f32(g.normal(0, 2, (B, T, Hv)))
    state = f32(g.normal(0, 0.5, (B, Hv, Dv, Dk)))
    mask = (g.uniform(0, 1, (B, T)) > 0.3).astype(np.int32)
    mask[:, 0] = 0
    if B > 2:
        mask[2] = 0
    d = lambda a: a.astype(np.float64)  # noqa: E731
    beta, decay = gates(d(a_log), d(dt_bias), d(decay_input), d(update_gate_input))
    r = Hv // Hk
    qe, ke = np.repeat(d(q), r, axis=2), np.repeat(d(k), r, axis=2)
    out, final, hist = recurrence(qe, ke, d(v), beta, decay, d(state))
    mout, mfinal, mhist = recurrence(qe, ke, d(v), beta, decay, d(state), mask)
    tensors = {"a_log": a_log, "dt_bias": dt_bias, "queries": q, "keys": k, "values": v,
               "decay_input": decay_input, "update_gate_input": update_gate_input, "state": state,
               "mask": mask, "beta": f32(beta), "decay": f32(decay), "output": f32(out),
               "final_state": f32(final), "history": f32(hist), "masked_output": f32(mout),
               "masked_state": f32(mfinal), "masked_history": f32(mhist)}
    mf.write_safetensors(path, tensors)


def causal_conv(x, w, bias, state, mask):
    """x [B, T, C], w [C, K], state [B, K-1, C], mask [B, T]; returns the masked input, the
    convolution before the activation, the next state and the state after every step."""
    T, K = x.shape[1], w.shape[1]
    P = K - 1
    x = x * (mask[..., None] != 0)
    window = np.concatenate([state, x], axis=1)
    conv = np.stack([np.einsum("bkc,ck->bc", window[:, t:t + K], w) for t in range(T)], axis=1) + bias
    history = np.stack([window[:, t + 1:t + 1 + P] for t in range(T)], axis=1)
    return x, conv, window[:, window.shape[1] - P:], history


def write_conv(out, seed, K, B=2, T=7, C=6):
    """weight stored as [C, 1, K] (out, in per group, kernel) and as [C, K, 1]; bias; input x,
    state [B, K-1, C], mask [B, T] as int32; for the run with state and mask: input (masked),
    convolved, output (silu), next_state, history; for the run from no state and no mask:
    plain_convolved, plain_next_state."""
    g = np.random.default_rng(seed)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    w = f32(g.normal(0, 0.5, (C, K)))
    bias = f32(g.normal(0, 0.1, C))
    x = f32(g.normal(0, 1, (B, T, C)))
    state = f32(g.normal(0, 1, (B, K - 1, C)))
    mask = (g.uniform(0, 1, (B, T)) > 0.3).astype(np.int32)
    mask[1, 2] = 0
    d = lambda a: a.astype(np.float64)  # noqa: E731
    xm, conv, nxt, hist = causal_conv(d(x), d(w), d(bias), d(state), mask)
    _, pconv, pnxt, _ = causal_conv(d(x), d(w), d(bias), np.zeros_like(d(state)), np.ones_like(mask))
    silu = conv / (1.0 + np.exp(-conv))
    mf.write_safetensors(out, {
        "weight_in_kernel": f32(w[:, None, :]), "weight": f32(w[:, :, None]), "bias": bias, "x": x,
        "state": state, "mask": mask, "input": f32(xm), "convolved": f32(conv), "output": f32(silu),
        "next_state": f32(nxt), "history": f32(hist), "plain_convolved": f32(pconv),
        "plain_next_state": f32(pnxt)})


HIDDEN, HK, HV, DK, DV, KERNEL, INTER = 64, 2, 4, 32, 32, 4, 96
EPS = 1e-6


def rms(x, w, eps=EPS):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def decoder_weights(seed):
    g = np.random.default_rng(seed)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    c = 2 * HK * DK + HV * DV
    s = 0.1
    return {
        "input_norm.weight": f32(1 + g.normal(0, 0.1, HIDDEN)),
        "in_proj_qkv.weight": f32(g.normal(0, s, (c, HIDDEN))),
        "in_proj_z.weight": f32(g.normal(0, s, (HV * DV, HIDDEN))),
        "in_proj_a.weight": f32(g.normal(0, s, (HV, HIDDEN))),
        "in_proj_b.weight": f32(g.normal(0, s, (HV, HIDDEN))),
        "conv1d.weight": f32(g.normal(0, 0.4, (c, 1, KERNEL))),
        "A_log": f32(g.uniform(-1.5, 0.5, HV)),
        "dt_bias": f32(g.normal(0, 0.5, HV)),
        "norm.weight": f32(1 + g.normal(0, 0.1, DV)),
        "out_proj.weight": f32(g.normal(0, s, (HIDDEN, HV * DV))),
        "post_norm.weight": f32(1 + g.normal(0, 0.1, HIDDEN)),
        "gate_proj.weight": f32(g.normal(0, s, (INTER, HIDDEN))),
        "up_proj.weight": f32(g.normal(0, s, (INTER, HIDDEN))),
        "down_proj.weight": f32(g.normal(0, s, (HIDDEN, INTER))),
    }


def decoder_reference(w, x, initial_state=None):
    """One sequence x [T, HIDDEN] from a zero convolution state and the recurrent state
    initial_state [1, HV, DV, DK] (zeros when None), float64 throughout."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = x.astype(np.float64)
    T = x.shape[0]
    normed = rms(x, w["input_norm.weight"])
    qkv = normed @ w["in_proj_qkv.weight"].T
    z = (normed @ w["in_proj_z.weight"].T).reshape(T, HV, DV)
    decay_input = normed @ w["in_proj_a.weight"].T
    update_gate_input = normed @ w["in_proj_b.weight"].T
    taps = w["conv1d.weight"][:, 0, :]
    window = np.concatenate([np.zeros((KERNEL - 1, qkv.shape[1])), qkv])
    act = silu(np.stack([np.sum(window[t:t + KERNEL] * taps.T, axis=0) for t in range(T)]))
    q = act[:, :HK * DK].reshape(T, HK, DK)
    k = act[:, HK * DK:2 * HK * DK].reshape(T, HK, DK)
    v = act[:, 2 * HK * DK:].reshape(T, HV, DV)
    q = q / np.sqrt(np.mean(q * q, axis=-1, keepdims=True) + EPS) / DK
    k = k / np.sqrt(np.mean(k * k, axis=-1, keepdims=True) + EPS) / np.sqrt(DK)
    beta, decay = gates(w["A_log"], w["dt_bias"], decay_input, update_gate_input)
    r = HV // HK
    out, state, _ = recurrence(np.repeat(q, r, axis=1)[None], np.repeat(k, r, axis=1)[None], v[None], beta[None],
                               decay[None], np.zeros((1, HV, DV, DK)) if initial_state is None else initial_state)
    gated = silu(z) * rms(out[0], w["norm.weight"])
    attention_output = gated.reshape(T, HV * DV) @ w["out_proj.weight"].T
    residual = x + attention_output
    post = rms(residual, w["post_norm.weight"])
    mlp = (silu(post @ w["gate_proj.weight"].T) * (post @ w["up_proj.weight"].T)) @ w["down_proj.weight"].T
    return {"normed_input": normed, "attention_output": attention_output, "output": residual + mlp,
            "conv_state": window[window.shape[0] - KERNEL + 1:], "recurrent_state": state[0]}


def write_decoder(out):
    """model.safetensors: the layer's weights (norm weights stored whole, the convolution as
    [C, 1, K]); refs.safetensors: x [1, 9, HIDDEN] with its results (output, attention_output,
    normed_input as [1, 9, HIDDEN], conv_state [1, K-1, C], recurrent_state [1, Hv, Dv, Dk]),
    and packed_x [76, HIDDEN] holding sequences of 1, 5 and 70 tokens with packed_output,
    packed_conv_state [3, K-1, C] and packed_recurrent_state [3, Hv, Dv, Dk], each sequence
    from zero states."""
    os.makedirs(out, exist_ok=True)
    w = decoder_weights(300)
    mf.write_safetensors(os.path.join(out, "model.safetensors"), w)
    g = np.random.default_rng(301)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    x = f32(g.normal(0, 1, (9, HIDDEN)))
    r = decoder_reference(w, x)
    refs = {"x": x[None]}
    for name in ("normed_input", "attention_output", "output", "conv_state", "recurrent_state"):
        refs[name] = f32(r[name][None])
    xs = [f32(g.normal(0, 1, (n, HIDDEN))) for n in (1, 5, 70)]
    parts = [decoder_reference(w, xi) for xi in xs]
    refs["packed_x"] = f32(np.concatenate(xs))
    refs["packed_output"] = f32(np.concatenate([p["output"] for p in parts]))
    refs["packed_conv_state"] = f32(np.stack([p["conv_state"] for p in parts]))
    refs["packed_recurrent_state"] = f32(np.stack([p["recurrent_state"] for p in parts]))
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


def main():
    out = os.path.join(sys.argv[1], "gated_delta")
    os.makedirs(out, exist_ok=True)
    for seed, (name, dims) in enumerate(CASES.items()):
        write_case(os.path.join(out, name + ".safetensors"), 100 + seed, *dims)
    conv = os.path.join(sys.argv[1], "conv")
    os.makedirs(conv, exist_ok=True)
    for K in (4, 2, 1):
        write_conv(os.path.join(conv, "k%d.safetensors" % K), 200 + K, K)
    write_decoder(os.path.join(sys.argv[1], "decoder"))


if __name__ == "__main__":
    main()
