"""Gated delta-state linear attention: random inputs and the recurrence token by token in float64.

    /usr/bin/python3 tests/models/linear_attention.py OUT_DIR

writes OUT_DIR/gated_delta/CASE.safetensors for each case below, and OUT_DIR/conv/kK.safetensors
for the causal depthwise convolution with K taps (see write_conv). Each file holds the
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


def main():
    out = os.path.join(sys.argv[1], "gated_delta")
    os.makedirs(out, exist_ok=True)
    for seed, (name, dims) in enumerate(CASES.items()):
        write_case(os.path.join(out, name + ".safetensors"), 100 + seed, *dims)
    conv = os.path.join(sys.argv[1], "conv")
    os.makedirs(conv, exist_ok=True)
    for K in (4, 2, 1):
        write_conv(os.path.join(conv, "k%d.safetensors" % K), 200 + K, K)


if __name__ == "__main__":
    main()
