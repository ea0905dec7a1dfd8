"""Numpy references for the sampler: stop and greedy selection, penalties, shortlists, filters,
masks, the fused sample-and-stop choices and the distributions the sampling step draws from.

Usage: /usr/bin/python3 -m tests.models.sampling OUT_DIR [family ...]

Each family is written to OUT_DIR/<family>.json as {"cases": [...]}. A case names an operation,
its inputs (dtype, shape and the raw little-endian bytes in hex, so NaN and infinities survive),
its parameters and the expected outputs, with a tolerance for values ([rtol, atol]; ids and
masks always compare exactly). "road": "kernel" marks a case whose expectation holds only where
the named kernel runs. Everything here follows the rules as stated, independently of the C++.
"""

import json
import math
import os
import sys
import warnings

import numpy as np

warnings.filterwarnings("ignore")
RNG = np.random.default_rng(20261218)
NEG_INF = np.float32(-np.inf)


def enc(a, dtype=None):
    a = np.asarray(a)
    if dtype is not None:
        a = a.astype(dtype)
    names = {np.float32: "float32", np.float16: "float16", np.int32: "int32", np.int64: "int64",
             np.bool_: "bool", np.uint32: "uint32"}
    name = names[a.dtype.type]
    return {"dtype": name, "shape": list(a.shape), "hex": np.ascontiguousarray(a).tobytes().hex()}


def case(name, op, inputs, expect, tol=(0.0, 0.0), road="any", **params):
    return {"name": name, "op": op, "inputs": {k: enc(v) for k, v in inputs.items()},
            "expect": {k: enc(v) for k, v in expect.items()}, "tol": list(tol), "road": road, "params": params}


def logits_table(batch, vocab, dtype=np.float32, specials=True):
    """Random logits with ties, -inf, NaN and +inf sprinkled in (when specials)."""
    x = RNG.normal(0, 2, size=(batch, vocab)).astype(np.float32)
    if specials and vocab >= 8:
        x[0, 3] = x[0, 5] = x[0].max() + 1  # tie at the maximum
        if batch > 1:
            x[1, :] = NEG_INF  # a row without candidates
        if batch > 2:
            x[2, 1] = np.nan
            x[2, 4] = np.inf
        if batch > 3:
            x[3, 2] = np.nan
            x[3, 6] = x[3, 7] = -1.5  # a tie below the maximum
    return x.astype(dtype)


# ---- rules ----

def penalty_rule(x, seen, counts, r, f, p):
    x = x.astype(np.float32)
    out = x.copy()
    for b in range(x.shape[0]):
        rb, fb, pb = np.float32(r[b]), np.float32(f[b]), np.float32(p[b])
        factor = np.where(seen[b] & (rb != 0), rb, np.float32(1))
        y = np.where(x[b] > 0, x[b] / factor, x[b] * factor).astype(np.float32)
        y = (y - fb * counts[b].astype(np.float32)).astype(np.float32)
        out[b] = np.where(counts[b] > 0, y - pb, y)
    return out


def window_counts(recent, lengths, vocab):
    batch, width = recent.shape
    counts = np.zeros((batch, vocab), np.int64)
    for b in range(batch):
        n = min(max(int(lengths[b]), 0), width)
        for t in recent[b, width - n:]:
            if 0 <= t < vocab:
                counts[b, t] += 1
    return counts


def gumbel_winner(scores):
    """First strictly greater score from (-inf, 0): NaN never wins, no winner gives 0."""
    best, index = -np.inf, 0
    for i, s in enumerate(scores):
        if s > best:
            best, index = s, i
    return index


def gumbel_scores(x, t, noise):
    x = x.astype(np.float32)
    t = np.float32(t)
    return x if t == 0 else (x / t).astype(np.float32) + noise.astype(np.float32)


def ordered_topk(row, k, finite_only=False):
    """The k best (value desc, id asc) among non-NaN (or finite) entries, padded with (-1, -inf)."""
    ids = np.nonzero(np.isfinite(row) if finite_only else ~np.isnan(row))[0]
    vals = row[ids].astype(np.float64)
    order = np.lexsort((ids, -vals))[:max(k, 0)]
    return [(float(vals[o]), int(ids[o])) for o in order]


def padded(cands, width):
    ids = np.full(width, -1, np.int32)
    vals = np.full(width, NEG_INF, np.float32)
    for i, (v, t) in enumerate(cands[:width]):
        ids[i], vals[i] = t, v
    return ids, vals


def logprobs(x):
    x = x.astype(np.float64)
    m = np.max(x, axis=-1, keepdims=True)
    return x - (m + np.log(np.sum(np.exp(x - m), axis=-1, keepdims=True)))


def top_p_keep(lp, p):
    """Full-vocabulary nucleus: ascending running mass above 1 - p."""
    order = np.argsort(lp, kind="stable")
    sums = np.cumsum(np.exp(lp[order]))
    keep = np.zeros(lp.shape, bool)
    keep[order] = sums > 1 - p
    return keep


def min_p_keep(lp, m, keep_n):
    keep = ~(lp < np.max(lp) + math.log(m))
    if keep_n >= lp.size:
        return np.ones(lp.shape, bool)
    if keep_n > 1:
        keep[np.argsort(-lp, kind="stable")[:keep_n]] = True
    return keep


def sorted_top_p(x, k, p, outside):
    out = np.full(x.shape, NEG_INF, np.float32)
    k = min(max(k, 0), x.size)
    if not (0 < p < 1):
        out[:k] = x[:k]
        return out
    fin = np.isfinite(x[:k])
    total = np.sum(np.exp(x[:k][fin].astype(np.float64)))
    before = 0.0
    for i in range(k):
        if not np.isfinite(x[i]):
            continue
        if total - before > (1 - p) - outside:
            out[i] = x[i]
        before += math.exp(float(x[i]))
    return out


# ---- families ----

def family_penalties():
    cases = []
    x = logits_table(8, 16)
    temps = np.array([0, 1, 0.5, -1, 2, 0.7, 1.0, 3], np.float32)
    want = x.copy()
    for b, t in enumerate(temps):
        if t not in (0, 1):
            want[b] = x[b] / t
    cases.append(case("temperature", "temperature", {"logits": x, "temperatures": temps}, {"out": want}))

    xs = np.array([[2.6, -1.0, 0.0, 3.0, -np.inf, 1.0]], np.float32)
    seen = np.array([[1, 1, 1, 1, 1, 0]], bool)
    counts = np.array([[0, 2, 1, 3, 1, 2]], np.int32)
    r, f, p = [np.array([v], np.float32) for v in (2.0, 0.5, 0.25)]
    cases.append(case("dense", "dense_penalties",
                      {"logits": xs, "seen": seen, "counts": counts, "rep": r, "freq": f, "pres": p},
                      {"out": penalty_rule(xs, seen, counts, r, f, p)}, tol=(1e-6, 1e-6)))

    for batch, vocab, width, dtype, tol in ((8, 16, 6, np.float32, (1e-6, 1e-6)),
                                            (1, 16, 4, np.float16, (2e-3, 2e-3)),
                                            (2, 152000, 64, np.float32, (1e-6, 1e-6))):
        x = logits_table(batch, vocab, specials=vocab < 1000)
        x[0, 0] = 0.0  # an exact zero, multiplied by the repetition penalty
        recent = RNG.integers(-1, vocab + 2, size=(batch, width)).astype(np.int64)
        recent[0, -3:] = [5, 5, 5]  # three occurrences
        lengths = RNG.integers(-1, width + 3, size=batch).astype(np.int32)
        lengths[0] = width + 5  # above the width: the whole row
        r = RNG.choice([0.0, 1.0, 1.3, 2.0], size=batch).astype(np.float32)
        r[0] = 2.0
        f = RNG.choice([0.0, 0.5], size=batch).astype(np.float32)
        p = RNG.choice([0.0, 0.25], size=batch).astype(np.float32)
        counts = window_counts(recent, lengths, vocab)
        want = penalty_rule(x.astype(np.float32), counts > 0, counts, r, f, p).astype(dtype)
        cases.append(case(f"history_{batch}x{vocab}_{np.dtype(dtype).name}", "history_penalties",
                          {"logits": x.astype(dtype), "recent": recent, "lengths": lengths, "rep": r, "freq": f,
                           "pres": p}, {"out": want}, tol=tol))
    return cases


def family_selection():
    cases = []
    # Bad words {[7], [3, 9]} after histories [5, 3], [5] and nothing forbidden, and a negative length.
    x = np.zeros((4, 12), np.float32)
    words = np.array([[7, 3, 9]] * 4, np.int64)
    offsets = np.array([[0, 1, 3]] * 4, np.int64)
    nbw = np.array([2, 2, 0, 2], np.int64)
    hist = np.array([[5, 3, 0], [5, 0, 0], [5, 3, 0], [5, 3, 0]], np.int64)
    hlen = np.array([2, 1, 2, -4], np.int64)
    want = x.copy()
    want[0, [7, 9]] = NEG_INF
    want[1, 7] = NEG_INF
    want[3, 7] = NEG_INF
    cases.append(case("bad_words", "bad_words", {"logits": x, "words": words, "offsets": offsets, "count": nbw,
                                                 "history": hist, "history_lengths": hlen}, {"out": want}))

    x = logits_table(2, 12, specials=False)
    x[0, 9] = 50
    x[1, 0] = 50
    stops = np.array([[2, 9], [4, 0]], np.int32)
    lengths = np.array([1, 2], np.int32)
    cases.append(case("greedy_stop", "greedy_with_stop", {"logits": x, "stop_ids": stops, "stop_lengths": lengths},
                      {"ids": np.array([[9], [0]], np.int32), "stop": np.array([[False], [True]])}))

    for batch, vocab in ((8, 16), (1, 152000)):
        x = logits_table(batch, vocab, specials=vocab < 1000)
        temps = RNG.choice([0.0, 0.7, 1.0, 1.5], size=batch).astype(np.float32)
        temps[0] = 0.0
        noise = RNG.gumbel(size=(batch, vocab)).astype(np.float32)
        ids = np.array([[gumbel_winner(gumbel_scores(x[b], temps[b], noise[b]))] for b in range(batch)], np.int32)
        cases.append(case(f"gumbel_{batch}x{vocab}", "gumbel_select",
                          {"logits": x, "temperatures": temps, "noise": noise}, {"ids": ids}))

    x = logits_table(3, 10, specials=False)
    x[2, [1, 4, 6]] = 9.0  # three tied maxima
    sel = np.array([[int(np.argmax(x[0]))], [3], [4]], np.int32)
    lp = logprobs(x)
    cases.append(case("logprobs", "selected_logprobs", {"logits": x, "ids": sel},
                      {"out": np.take_along_axis(lp, sel, 1).astype(np.float32)}, tol=(1e-5, 1e-5)))
    ranks = np.array([np.sum(x[b] >= x[b, sel[b, 0]]) for b in range(3)], np.int64)
    cases.append(case("ranks", "token_ranks", {"logits": x, "ids": sel}, {"out": ranks}))
    return cases


def family_shortlists():
    cases = []
    for batch, vocab in ((8, 16), (4, 9000), (1, 152000)):
        x = logits_table(batch, vocab, specials=True)
        if vocab > 16:
            x[0, 100:104] = x[0].max() + 2  # ties spanning the cut-off
        ks = RNG.integers(0, 12, size=batch).astype(np.int32)
        ks[0] = 3
        K = int(ks.max())
        ids = np.zeros((batch, K), np.int32)
        vals = np.zeros((batch, K), np.float32)
        for b in range(batch):
            ids[b], vals[b] = padded(ordered_topk(x[b], min(max(int(ks[b]), 0), vocab)), K)
        cases.append(case(f"topk_rows_{batch}x{vocab}", "topk_exact", {"logits": x, "top_ks": ks},
                          {"ids": ids, "values": vals}))
        for k in (1, 5, 40):
            if k >= vocab:
                continue
            uid = np.zeros((batch, k), np.int32)
            uval = np.zeros((batch, k), np.float32)
            for b in range(batch):
                uid[b], uval[b] = padded(ordered_topk(x[b], k), k)
            cases.append(case(f"topk_uniform_{batch}x{vocab}_k{k}", "topk_uniform", {"logits": x},
                              {"ids": uid, "values": uval}, k=k))
        # The pivot selection takes finite values only: rows without infinities agree on every road.
        y = x.copy()
        y[~np.isfinite(y) & ~np.isnan(y)] = np.float32(-7.5)
        y[1 % batch, :] = RNG.normal(size=vocab)  # a full row
        for k in (3, 40):
            if k >= vocab:
                continue
            pid = np.zeros((batch, k), np.int32)
            pval = np.zeros((batch, k), np.float32)
            for b in range(batch):
                pid[b], pval[b] = padded(ordered_topk(y[b], k, finite_only=True), k)
            cases.append(case(f"topk_pivot_{batch}x{vocab}_k{k}", "topk_pivot", {"logits": y},
                              {"ids": pid, "values": pval}, k=k))
    # Infinities: the pivot kernel leaves them out, as padding.
    z = np.array([[np.inf, 1.0, -np.inf, 2.0, -np.inf, 0.5]], np.float32)
    pid, pval = padded(ordered_topk(z[0], 4, finite_only=True), 4)
    cases.append(case("topk_pivot_infinities", "topk_pivot", {"logits": z}, {"ids": pid[None], "values": pval[None]},
                      road="kernel", k=4))
    # A row of fewer finite entries than k: the stage kernels fill with -inf entries, smallest ids first.
    z = np.array([[-np.inf, 0.5, -np.inf, np.nan, -np.inf]], np.float32)
    sid, sval = padded(ordered_topk(z[0], 4), 4)
    cases.append(case("topk_rows_neg_inf", "topk_exact", {"logits": z, "top_ks": np.array([4], np.int32)},
                      {"ids": sid[None], "values": sval[None]}))
    return cases


def family_filters():
    cases = []
    # Top-p on sorted shortlists, kernel width (<= 64) and host width (65).
    for width in (8, 65):
        batch = 6
        raw = RNG.normal(0, 1.5, size=(batch, width + 20))
        lp = logprobs(raw)[:, :].astype(np.float32)
        srt = -np.sort(-lp, axis=1)[:, :width].astype(np.float32)
        srt[5, 2] = np.nan
        ps = np.array([0.6, 0.9, 0.0, 1.0, 0.3, 0.8], np.float32)
        ks = np.array([width, width - 3, width, 2, 1, width], np.int32)
        outside = (1 - np.sum(np.exp(srt[:, :].astype(np.float64)), axis=1, where=np.isfinite(srt))).astype(np.float32)
        want = np.stack([sorted_top_p(srt[b], int(ks[b]), float(ps[b]), float(outside[b])) for b in range(batch)])
        cases.append(case(f"topp_sorted_{width}", "topp_sorted",
                          {"logprobs": srt, "top_ps": ps, "outside": outside, "top_ks": ks}, {"out": want}))
    # Batched min-p, with a NaN entry (never the maximum) and a row at m = 0.
    for batch, vocab in ((8, 16), (1, 152000)):
        x = logits_table(batch, vocab, specials=vocab < 1000)
        ms = RNG.choice([0.0, 0.05, 0.2, 1.0], size=batch).astype(np.float32)
        ms[0] = 0.2
        want = x.copy()
        for b in range(batch):
            if ms[b] == 0:
                continue
            row = x[b]
            nums = row[~np.isnan(row)]
            top = np.max(nums) if nums.size else -np.inf
            thr = np.float32(np.float32(top) + np.float32(math.log(ms[b])))
            want[b] = np.where(row < thr, NEG_INF, row)
        cases.append(case(f"min_p_{batch}x{vocab}", "min_p_rows", {"logits": x, "min_ps": ms}, {"out": want}))
    # Full-vocabulary filters of the sampling step on distinct log-probabilities.
    for batch, vocab in ((4, 16), (1, 152000)):
        lp = logprobs(RNG.normal(0, 2, size=(batch, vocab))).astype(np.float32)
        k = 5
        want = np.full(lp.shape, NEG_INF, np.float32)
        for b in range(batch):
            top = np.argsort(-lp[b], kind="stable")[:k]
            want[b, top] = lp[b, top]
        cases.append(case(f"top_k_{batch}x{vocab}", "apply_top_k", {"logprobs": lp}, {"out": want}, k=k))
        for p in ((0.5, 0.9) if vocab < 1000 else (0.9,)):
            want = np.stack([np.where(top_p_keep(lp[b].astype(np.float64), p), lp[b], NEG_INF) for b in range(batch)])
            cases.append(case(f"top_p_{batch}x{vocab}_{p}", "apply_top_p", {"logprobs": lp}, {"out": want},
                              p=p))
        for m, keep in (((0.2, 1), (0.2, 3), (0.9, vocab + 5)) if vocab < 1000 else ((0.2, 3),)):
            want = np.stack([np.where(min_p_keep(lp[b].astype(np.float64), m, keep), lp[b], NEG_INF)
                             for b in range(batch)])
            cases.append(case(f"min_p_{batch}x{vocab}_{m}_{keep}", "apply_min_p", {"logprobs": lp}, {"out": want},
                              m=m, keep=keep))
    return cases


def family_masks():
    cases = []
    x = logits_table(3, 12, specials=False)
    for ks in ([2, 3, 5], [2, 0, 12]):
        want = x.copy()
        for b, k in enumerate(ks):
            if 0 < k < 12:
                keep = np.argsort(-x[b], kind="stable")[:k]
                row = np.full(12, NEG_INF, np.float32)
                row[keep] = x[b, keep]
                want[b] = row
        cases.append(case(f"top_k_rows_{ks[1]}", "top_k_rows", {"logits": x, "top_ks": np.array(ks, np.int32)},
                          {"out": want}))
    ps = np.array([0.5, 1.0, 0.9], np.float32)
    want = x.copy()
    for b, p in enumerate(ps):
        if 0 < p < 1:
            want[b] = np.where(top_p_keep(logprobs(x[b:b + 1])[0], float(p)), x[b], NEG_INF)
    cases.append(case("top_p_rows", "top_p_rows", {"logits": x, "top_ps": ps}, {"out": want}))

    # Allow-lists, biases and stop suppression; a length above the width and ids outside the
    # vocabulary are clamped and skipped.
    allow = np.array([[5, 7, 0], [0, 0, 0], [3, 40, -2]], np.int64)
    allow_len = np.array([2, 0, 9], np.int64)
    bias_ids = np.array([[5, 7], [5, 99], [3, 3]], np.int64)
    biases = np.array([[2.0, 1.0], [2.0, 5.0], [1.0, 0.5]], np.float32)
    bias_len = np.array([1, 2, 0], np.int64)
    stop = np.array([[2, 0], [2, 11], [3, 0]], np.int64)
    stop_len = np.array([1, 2, 5], np.int64)
    cur = np.array([3, 5, 1], np.int64)
    mins = np.array([5, 5, 4], np.int64)
    want = x.copy()
    row = np.full(12, NEG_INF, np.float32)
    row[[5, 7]] = x[0, [5, 7]]
    row[5] += 2.0
    row[2] = NEG_INF
    want[0] = row
    want[1, 5] += 2.0  # id 99 is skipped; current length 5 is not below 5: no suppression
    row = np.full(12, NEG_INF, np.float32)
    row[3] = x[2, 3]
    row[[3, 0]] = NEG_INF
    want[2] = row
    cases.append(case("padded_bias", "padded_bias",
                      {"logits": x, "allow": allow, "allow_len": allow_len, "bias_ids": bias_ids, "biases": biases,
                       "bias_len": bias_len, "stop": stop, "stop_len": stop_len, "current": cur, "min": mins},
                      {"out": want}))
    return cases


def fused_filtered(v, ids, t, g, p, m, k, keep):
    K = v.size
    k = min(max(k, 0), K)
    keep = min(max(keep, 1), k)
    v = np.where(np.arange(K) < k, v, NEG_INF).astype(np.float32)
    mass = np.float32(0)
    for i in range(k):
        if np.isfinite(v[i]):
            mass = np.float32(mass + np.float32(np.exp(v[i])))
    tp_on, mp_on = 0 < p < 1, m > 0
    mp_thr = np.float32(v[0] + np.float32(math.log(m))) if (mp_on and k > 0) else -np.inf
    prefix, best, index = np.float32(0), -np.inf, 0
    for i in range(k):
        finite = np.isfinite(v[i])
        kept = finite and (not tp_on or mass - prefix > mass - np.float32(p)) and \
            (not mp_on or i < keep or v[i] >= mp_thr)
        if kept:
            s = np.float32(v[i] / np.float32(t) + g[i]) if t != 0 else v[i]
            if s > best:
                best, index = s, i
        if finite:
            prefix = np.float32(prefix + np.float32(np.exp(v[i])))
    return int(ids[index]) if k else 0  # without candidates the token is 0


def family_fused():
    cases = []
    for batch, vocab in ((8, 16), (2, 152000)):
        x = logits_table(batch, vocab, specials=vocab < 1000)
        temps = RNG.choice([0.0, 0.7, 1.0], size=batch).astype(np.float32)
        noise = RNG.gumbel(size=(batch, vocab)).astype(np.float32)
        chosen = [gumbel_winner(gumbel_scores(x[b], temps[b], noise[b])) for b in range(batch)]
        stop = np.array([[chosen[b], 7, 9] for b in range(batch)], np.int32)
        counts = np.array([(b % 4) - 1 for b in range(batch)], np.int32)  # -1, 0, 1, 2, ...
        want_stop = np.array([[0 < c] for c in counts])
        cases.append(case(f"fused_full_{batch}x{vocab}", "fused_full",
                          {"logits": x, "temperatures": temps, "noise": noise, "stop_ids": stop, "stop_counts": counts},
                          {"ids": np.array(chosen, np.int32)[:, None], "stop": want_stop}))
    batch, K = 6, 8
    lp = logprobs(RNG.normal(0, 1.5, size=(batch, 40)))
    srt_ids = np.argsort(-lp, axis=1, kind="stable")[:, :K].astype(np.int32)
    srt = np.take_along_axis(lp, srt_ids, 1).astype(np.float32)
    temps = np.array([0, 0.8, 1.0, 0.5, 1.2, 0.9], np.float32)
    noise = RNG.gumbel(size=(batch, K)).astype(np.float32)
    chosen = [int(srt_ids[b, gumbel_winner(gumbel_scores(srt[b], temps[b], noise[b]))]) for b in range(batch)]
    stop = np.array([[chosen[b]] for b in range(batch)], np.int32)
    counts = np.array([1, 0, 1, 1, 0, 1], np.int32)
    cases.append(case("fused_shortlist", "fused_shortlist",
                      {"scores": srt, "ids": srt_ids, "temperatures": temps, "noise": noise, "stop_ids": stop,
                       "stop_counts": counts},
                      {"ids": np.array(chosen, np.int32)[:, None], "stop": (counts > 0)[:, None]}))
    ps = np.array([0.6, 0.9, 0.0, 0.3, 0.95, 0.7], np.float32)
    ms = np.array([0.0, 0.1, 0.5, 0.0, 0.2, 0.05], np.float32)
    # Full shortlists with one token kept from min-p agree on every road; per-row top-k and
    # minimum-to-keep exist only in the kernel's rule.
    for name, ks, keeps, road in (("fused_filtered", np.full(batch, K, np.int32), np.ones(batch, np.int32), "any"),
                                  ("fused_filtered_rows", np.array([3, 0, 8, 5, 2, 8], np.int32),
                                   np.array([1, 1, 3, 1, 5, 2], np.int32), "kernel")):
        chosen = [fused_filtered(srt[b], srt_ids[b], temps[b], noise[b], ps[b], ms[b], ks[b], keeps[b])
                  for b in range(batch)]
        stops = np.array([[counts[b] > 0 and chosen[b] == stop[b, 0]] for b in range(batch)])
        cases.append(case(name, "fused_filtered",
                          {"logprobs": srt, "ids": srt_ids, "temperatures": temps, "noise": noise, "top_ps": ps,
                           "min_ps": ms, "top_ks": ks, "keeps": keeps, "stop_ids": stop, "stop_counts": counts},
                          {"ids": np.array(chosen, np.int32)[:, None], "stop": stops}, road=road))
    return cases


def family_distribution():
    """The distribution one sampling step draws from: penalties over the window, log-probabilities,
    top-k, top-p and min-p on them, then the softmax of the kept log-probabilities / T."""
    cases = []
    vocab = 12
    x = RNG.normal(0, 1.2, size=vocab).astype(np.float32)
    history = np.array([2, 5, 5, 9], np.int64)
    for name, cfg in (("plain", dict(temperature=1.0, top_k=0, top_p=0.0, min_p=0.0, rep=0.0)),
                      ("top_k", dict(temperature=0.8, top_k=6, top_p=0.0, min_p=0.0, rep=1.3)),
                      ("top_k_top_p", dict(temperature=0.7, top_k=8, top_p=0.8, min_p=0.0, rep=1.1)),
                      ("top_p_min_p", dict(temperature=1.3, top_k=0, top_p=0.9, min_p=0.05, rep=1.1)),
                      ("top_k_min_p", dict(temperature=1.0, top_k=7, top_p=0.0, min_p=0.1, rep=0.0))):
        y = x.astype(np.float64).copy()
        if cfg["rep"] not in (0.0, 1.0):
            for t in set(history.tolist()):
                y[t] = y[t] / cfg["rep"] if y[t] > 0 else y[t] * cfg["rep"]
        lp = logprobs(y[None].astype(np.float32))[0]
        keep = np.ones(vocab, bool)
        if cfg["top_k"]:
            keep &= np.isin(np.arange(vocab), np.argsort(-lp, kind="stable")[:cfg["top_k"]])
        if 0 < cfg["top_p"] < 1:
            keep &= top_p_keep(lp, cfg["top_p"])
        if cfg["min_p"]:
            keep &= min_p_keep(lp, cfg["min_p"], 1)
        w = np.where(keep, np.exp(lp / cfg["temperature"]), 0.0)
        cases.append(case(f"distribution_{name}", "distribution", {"logits": x[None], "history": history[None]},
                          {"probabilities": (w / w.sum()).astype(np.float32)}, **cfg))
    return cases


FAMILIES = {"penalties": family_penalties, "selection": family_selection, "shortlists": family_shortlists,
            "filters": family_filters, "masks": family_masks, "fused": family_fused,
            "distribution": family_distribution}


def main(argv):
    out_dir = argv[1]
    names = argv[2:] or sorted(FAMILIES)
    os.makedirs(out_dir, exist_ok=True)
    for name in names:
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump({"cases": FAMILIES[name]()}, f)


if __name__ == "__main__":
    main(sys.argv)
