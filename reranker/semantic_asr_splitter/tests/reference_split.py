"""Reference of the semantic transcript splitter in plain Python, written from the algorithm's
description and run on the same snapshot and the same embedding vectors as the C++ code.

Usage: reference_split.py INPUT.json
INPUT holds "snapshot", "duration_ms", "fallback_v2" (bool), "score_boundaries" (bool) and
"vectors" (text -> the raw vector the provider answered). Prints {"segments", "summary", "audit"}
with the audit always built. Only well-formed snapshots are handled: the C++ tests cover errors.
"""
import json
import math
import struct
import sys

CFG = dict(
    pseudo_sentence_max_duration_ms=6000, pseudo_sentence_max_chars=70, pseudo_sentence_max_units=18,
    sentence_gap_ms=2500, long_gap_bonus=0.2, gap_bonus_scale_ms=800, gap_bonus_max=0.08, speaker_change_bonus=0.3,
    boundary_context_units=4, boundary_context_max_chars=900, sentence_max_duration_ms=15000,
    preserve_complete_sentence_until_ms=24000, soft_split_min_duration_ms=5000, split_context_max_chars=240,
    pause_gap_ms=80, split_max_candidates=12, unpunctuated_context_window_ms=4000, unpunctuated_context_max_chars=120,
    unpunctuated_local_window_ms=2000, unpunctuated_boundary_quantile=0.6, unpunctuated_preferred_max_duration_ms=10000,
    unpunctuated_duration_penalty_per_second=0.5, unpunctuated_over_target_penalty_per_second=0.15,
    unpunctuated_short_right_anchor_penalty=0.35, target_min_duration_ms=5000, target_duration_ms=8000,
    target_max_duration_ms=15000, merge_hard_max_duration_ms=18000, ultra_short_duration_ms=2500, large_gap_ms=2500,
    merge_similarity_quantile=0.35, merge_speaker_change_penalty=0.08, merge_gap_penalty_per_second=0.05,
    merge_gap_penalty_max=0.18, merge_both_short_bonus=0.04, merge_over_target_penalty_per_second=0.08,
    preferred_min_duration_ms=6500, preferred_max_duration_ms=7500, duration_penalty_per_second=0.12,
    merge_duration_penalty_tolerance=0.2)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- text ----
CLOSERS = set(map(ord, "\"')]")) | {0x2019, 0x201D, 0x3009, 0x300D, 0x300F, 0x3011, 0xFF09}
ALWAYS = {0x21, 0x3B, 0x3F, 0x3002, 0xFF01, 0xFF1B, 0xFF1F}
NO_SPACE_BEFORE = set(map(ord, ".,;:!?)]}")) | {0xFF0C, 0x3002, 0xFF1B, 0xFF1A, 0xFF01, 0xFF1F, 0x3001, 0x300B, 0x3011, 0x201D,
                                               0x2019}
NO_SPACE_AFTER = set(map(ord, "([{")) | {0x300A, 0x3010, 0x201C, 0x2018}
WS = " \t\n\v\f\r"


def clean(text):
    out, pending = [], False
    for ch in text:
        if ch in WS:
            pending = pending or bool(out)
            continue
        if pending and ch not in ",.:;!?":
            out.append(" ")
        pending = False
        out.append(ch)
    return "".join(out).strip(WS)


def cps(text):
    return [ord(c) for c in text]


def is_cjk(c):
    return 0x3400 <= c <= 0x9FFF or 0x3040 <= c <= 0x30FF or 0xAC00 <= c <= 0xD7AF


def digit(c):
    return 48 <= c <= 57


def terminal_at(cp, i):
    c = cp[i]
    if c in ALWAYS:
        return True
    if c == 0x2E:
        prev = cp[i - 1] if i > 0 else 0
        nxt = cp[i + 1] if i + 1 < len(cp) else 0
        if prev == 0x2E or nxt == 0x2E or digit(prev) or digit(nxt):
            return False
        for after in cp[i + 1:]:
            if after not in CLOSERS:
                return chr(after) in WS
        return True
    if c in (0x3A, 0xFF1A):
        return not ((i > 0 and digit(cp[i - 1])) or (i + 1 < len(cp) and digit(cp[i + 1])))
    return False


def contains_terminal(text):
    cp = cps(clean(text))
    return any(terminal_at(cp, i) for i in range(len(cp)))


def last_non_closer(text):
    cp = cps(clean(text))
    for i in range(len(cp) - 1, -1, -1):
        if cp[i] not in CLOSERS:
            return cp, i
    return cp, None


def ends_terminal(text):
    cp, i = last_non_closer(text)
    return i is not None and terminal_at(cp, i)


def semantic_units(text):
    count, in_word = 0, False
    for ch in text:
        word = ch.isascii() and (ch.isalnum() or ch == "_")
        if word or (in_word and ch in "-'"):
            if not in_word:
                count += 1
            in_word = True
            continue
        in_word = False
        if is_cjk(ord(ch)):
            count += 1
    return count if count else sum(1 for ch in text if ch not in WS)


def join(pieces):
    result = ""
    for raw in pieces:
        piece = clean(raw)
        if not piece:
            continue
        if result and not (is_cjk(ord(result[-1])) or is_cjk(ord(piece[0])) or ord(piece[0]) in NO_SPACE_BEFORE
                           or ord(result[-1]) in NO_SPACE_AFTER):
            result += " "
        result += piece
    return clean(result)


def head(text, n):
    return "" if n < 1 else text[:n]


def tail(text, n):
    return "" if n < 1 else (text if len(text) <= n else text[len(text) - n:])


# ---- tokens ----
def ms(obj, keys):
    for k in keys:
        if obj.get(k) is not None:
            return int(obj[k])
    raise ValueError("missing time")


def scalar(obj, keys):
    for k in keys:
        v = obj.get(k)
        if isinstance(v, str) and v.strip(WS):
            return v.strip(WS)
        if isinstance(v, int) and not isinstance(v, bool):
            return str(v)
    return None


def parse_tokens(snapshot, duration):
    out, dropped = [], [0]

    def add(obj, sent_speaker, para):
        text = ""
        for k in ("text", "transcript", "content"):
            if obj.get(k) is not None:
                text = clean(obj[k])
                if text:
                    break
        start, end = ms(obj, ("start_ms", "start")), ms(obj, ("end_ms", "end"))
        if start >= duration or start > end or end < 0:
            dropped[0] += 1
            return
        tid = scalar(obj, ("id", "idx", "rowid", "segment_id")) or "correct_%06d" % len(out)
        spk = scalar(obj, ("speaker_id", "speakerID", "speaker", "voice_id"))
        out.append(dict(id=tid, start=max(start, 0), end=min(end, duration), text=text,
                        speaker=spk if spk is not None else sent_speaker, para=para,
                        fb=bool(obj.get("fallback_boundary", False)), order=len(out)))

    def flat(v):
        return isinstance(v, list) and v and isinstance(v[0], dict) and ("start" in v[0] or "start_ms" in v[0]) and any(
            k in v[0] for k in ("text", "transcript", "content"))

    def find_paragraphs(v):
        if isinstance(v, list):
            return v
        if not isinstance(v, dict):
            return None
        for k in ("result", "items", "paragraph", "paragraphs"):
            if isinstance(v.get(k), list):
                return v[k]
        if isinstance(v.get("transcription"), dict):
            f = find_paragraphs(v["transcription"])
            if f is not None:
                return f
        if isinstance(v.get("diarizedTranscription"), dict):
            return find_paragraphs(v["diarizedTranscription"])
        return None

    array = None
    if isinstance(snapshot, dict):
        array = next((snapshot[k] for k in ("tokens", "chunks", "items") if flat(snapshot.get(k))), None)
    elif flat(snapshot):
        array = snapshot
    if array is not None:
        for obj in array:
            add(obj, None, None)
    else:
        for i, p in enumerate(find_paragraphs(snapshot)):
            pid = scalar(p, ("id", "paragraph_id")) or str(i)
            sentences = p["sentence"] if isinstance(p.get("sentence"), list) else p["sentences"]
            for s in sentences:
                spk = scalar(s, ("speakerID", "speaker_id", "speaker", "voice_id"))
                items = s["transcription"] if isinstance(s["transcription"], list) else [s["transcription"]]
                for item in items:
                    words = next(item[k] for k in ("segment", "segments", "tokens") if isinstance(item.get(k), list))
                    for w in words:
                        add(w, spk, pid)
    out.sort(key=lambda t: (t["start"], t["end"], t["order"]))
    if isinstance(snapshot, dict) and isinstance(snapshot.get("transcription"), list):
        for seg in snapshot["transcription"]:
            if not isinstance(seg, dict) or not isinstance(seg.get("end"), (int, float)) or isinstance(seg.get("end"), bool):
                continue
            e = seg["end"]
            v = int(math.floor(abs(e) + 0.5)) * (1 if e >= 0 else -1) if isinstance(e, float) else e
            if v <= 0 or not out:
                continue
            best = min(range(len(out)), key=lambda i: (abs(out[i]["end"] - v), i))
            if abs(out[best]["end"] - v) <= 500:
                out[best]["fb"] = True
    return out, dropped[0]


# ---- embeddings ----
class Cache:
    def __init__(self, vectors):
        self.raw = vectors

    def encode(self, texts):
        out = []
        for t in texts:
            v = self.raw[t]
            norm = math.sqrt(sum(float(x) * float(x) for x in v))
            out.append([f32(float(x) / norm) for x in v])
        return out


def cosine(a, b):
    if not a or not b:
        return 0.0
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return min(1.0, max(-1.0, s))


# ---- sentence units ----
def make_unit(tokens, pos, index):
    speaker, conflict = None, False
    for p in pos:
        s = tokens[p]["speaker"]
        if s is None or conflict:
            continue
        if speaker is None:
            speaker = s
        elif speaker != s:
            speaker, conflict = None, True
    return dict(index=index, start=min(tokens[p]["start"] for p in pos), end=max(tokens[p]["end"] for p in pos),
                text=join(tokens[p]["text"] for p in pos), pos=list(pos), speaker=speaker)


def build_units(tokens, v2):
    units, open_ = [], []

    def close():
        if open_:
            units.append(make_unit(tokens, list(open_), len(units)))
            open_.clear()

    term = [contains_terminal(t["text"]) for t in tokens]
    if not v2:
        any_term = any(term)
        for i in range(len(tokens)):
            open_.append(i)
            if any_term:
                if term[i]:
                    close()
                continue
            first, last = tokens[open_[0]], tokens[open_[-1]]
            text = join(tokens[p]["text"] for p in open_)
            nxt = tokens[i + 1] if i + 1 < len(tokens) else None
            if (last["end"] - first["start"] >= CFG["pseudo_sentence_max_duration_ms"] or len(text) >= CFG["pseudo_sentence_max_chars"]
                    or semantic_units(text) >= CFG["pseudo_sentence_max_units"]
                    or (nxt and nxt["start"] - last["end"] > CFG["sentence_gap_ms"])
                    or (nxt and nxt["speaker"] is not None and last["speaker"] is not None and nxt["speaker"] != last["speaker"])):
                close()
        close()
        return units
    i = 0
    while i < len(tokens):
        j = i
        while j < len(tokens) and tokens[j]["para"] == tokens[i]["para"]:
            j += 1
        has = any(term[i:j])
        for k in range(i, j):
            open_.append(k)
            if has and term[k]:
                close()
        close()
        i = j
    joined = []
    for u in units:
        if joined:
            prev = joined[-1]
            a, b = tokens[prev["pos"][-1]]["para"], tokens[u["pos"][0]]["para"]
            if (a is not None and b is not None and a != b
                    and not (prev["speaker"] is not None and u["speaker"] is not None and prev["speaker"] != u["speaker"])
                    and not ends_terminal(prev["text"])
                    and prev["end"] - prev["start"] <= CFG["preserve_complete_sentence_until_ms"]
                    and u["start"] - prev["end"] <= CFG["pause_gap_ms"]):
                joined[-1] = make_unit(tokens, prev["pos"] + u["pos"], prev["index"])
                continue
        joined.append(u)
    for k, u in enumerate(joined):
        u["index"] = k
    return joined


# ---- splitting ----
def allowed_punct(text):
    cp, i = last_non_closer(text)
    if i is None:
        return False
    c = cp[i]
    if c in (0x21, 0x2C, 0x3B, 0x3F, 0xFF01, 0xFF0C, 0xFF1B, 0xFF1F, 0x3002):
        return True
    return c in (0x2E, 0x3A, 0xFF1A) and terminal_at(cp, i)


def mid_rank(values, x):
    m = len(values)
    if m < 2:
        return 0.5
    lower = sum(1 for v in values if v < x)
    upper = sum(1 for v in values if v <= x)
    return min(1.0, max(0.0, ((lower + upper - 1) * 0.5) / (m - 1)))


def interp(sorted_values, q):
    p = q * (len(sorted_values) - 1)
    lo, hi = math.floor(p), math.ceil(p)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (p - lo)


def split_unpunct(piece, sid, tokens, cache, log):
    n = len(piece)
    if n < 2:
        return [piece]
    T = [tokens[p] for p in piece]

    def rmax(l, r):
        return max(t["end"] for t in T[l:r + 1])

    def rdur(l, r):
        return max(0, rmax(l, r) - T[l]["start"])

    def bms(p):
        return T[p]["end"] + int((T[p + 1]["start"] - T[p]["end"]) / 2)

    def context(p, before):
        b = bms(p)
        if before:
            f = p
            while f > 0 and b - T[f - 1]["end"] <= CFG["unpunctuated_context_window_ms"]:
                f -= 1
            return tail(join(t["text"] for t in T[f:p + 1]), CFG["unpunctuated_context_max_chars"])
        l = p + 1
        while l + 1 < n and T[l + 1]["start"] - b <= CFG["unpunctuated_context_window_ms"]:
            l += 1
        return head(join(t["text"] for t in T[p + 1:l + 1]), CFG["unpunctuated_context_max_chars"])

    raw, ctx, overlap = [], [], 0
    for p in range(n - 1):
        if rdur(0, p) < CFG["soft_split_min_duration_ms"] or rdur(p + 1, n - 1) < CFG["soft_split_min_duration_ms"]:
            continue
        if T[p + 1]["start"] < rmax(0, p):
            overlap += 1
            continue
        sc = T[p]["speaker"] is not None and T[p + 1]["speaker"] is not None and T[p]["speaker"] != T[p + 1]["speaker"]
        raw.append(dict(pos=p, b=bms(p), gap=max(0, T[p + 1]["start"] - T[p]["end"]), sc=sc, fb=T[p]["fb"]))
        ctx += [context(p, True), context(p, False)]
    if not raw:
        return [piece]
    vec = cache.encode(ctx)
    jumps = [1 - cosine(vec[2 * k], vec[2 * k + 1]) for k in range(len(raw))]
    gaps = [float(c["gap"]) for c in raw]
    anchors = [p for p in range(n - 1) if T[p]["fb"]]
    seg_texts, owners = [], []
    for k, c in enumerate(raw):
        if not c["fb"]:
            continue
        prev = max([a for a in anchors if a < c["pos"]], default=-1)
        nxt = min([a for a in anchors if a > c["pos"]], default=n - 1)
        seg_texts += [join(t["text"] for t in T[prev + 1:c["pos"] + 1]), join(t["text"] for t in T[c["pos"] + 1:nxt + 1])]
        owners.append(k)
    imm = {}
    if owners:
        sv = cache.encode(seg_texts)
        for i, k in enumerate(owners):
            imm[k] = 1 - cosine(sv[2 * i], sv[2 * i + 1])
    imm_all = list(imm.values())
    safe = []
    for h, c in enumerate(raw):
        nb = [jumps[d] for d, o in enumerate(raw) if d != h and abs(o["b"] - c["b"]) <= CFG["unpunctuated_local_window_ms"]]
        local_max = not any(j > jumps[h] + 1e-9 for j in nb)
        baseline = jumps[h] if not nb else interp(sorted(nb), 0.5)
        s = dict(c, jump=jumps[h], srank=mid_rank(jumps, jumps[h]), grank=mid_rank(gaps, gaps[h]), lp=jumps[h] - baseline)
        prominent = s["lp"] > 1e-4 and local_max and s["srank"] >= CFG["unpunctuated_boundary_quantile"]
        s["large"] = c["gap"] > CFG["sentence_gap_ms"]
        if s["large"]:
            s["src"] = "large_gap"
        elif c["sc"]:
            s["src"] = "speaker_change"
        elif c["fb"]:
            s["src"] = "source_asr_boundary"
        else:
            continue
        if c["fb"]:
            s["ijump"], s["irank"] = imm[h], mid_rank(imm_all, imm[h])
            q = 0.75 * s["irank"] + 0.15 * s["srank"] + 0.1 * s["grank"]
        else:
            s["ijump"], s["irank"] = 0.0, s["srank"]
            q = 0.75 * s["srank"] + 0.15 * s["grank"] + (0.1 if prominent else 0.0)
        if s["large"]:
            q = 1.0
        elif c["sc"] and q < 0.9:
            q = 0.9
        s["q"] = min(1.0, max(0.0, q))
        s["rad"], s["srp"] = 0, 0.0
        safe.append(s)
    for i in range(len(safe) - 1):
        if safe[i]["fb"] and safe[i + 1]["fb"]:
            safe[i]["rad"] = max(0, safe[i + 1]["b"] - safe[i]["b"])
            if safe[i]["rad"] < CFG["ultra_short_duration_ms"]:
                safe[i]["srp"] = (1 - safe[i]["rad"] / CFG["ultra_short_duration_ms"]) * CFG["unpunctuated_short_right_anchor_penalty"]
                safe[i]["q"] = min(1.0, max(0.0, safe[i]["q"] - safe[i]["srp"]))

    def fields(s):
        return {"source_sentence_id": sid, "cut_after_token_id": T[s["pos"]]["id"], "candidate_source": s["src"],
                "semantic_jump": s["jump"], "semantic_rank": s["srank"], "immediate_semantic_jump": s["ijump"],
                "immediate_semantic_rank": s["irank"], "gap_rank": s["grank"], "local_prominence": s["lp"],
                "quality": s["q"], "cut_gap_ms": s["gap"]}

    log.append({"event": "unpunctuated_global_candidates", "source_sentence_id": sid, "raw_candidate_count": len(raw),
                "overlap_rejected_count": overlap, "safe_candidate_count": len(safe),
                "semantic_quantile": CFG["unpunctuated_boundary_quantile"],
                "selection_mode": "safe_source_anchors_ranked_by_semantics_plus_duration_dp"})
    for s in safe:
        log.append(dict(fields(s), event="unpunctuated_safe_candidate", right_anchor_duration_ms=s["rad"],
                        short_right_penalty=s["srp"]))
    if not safe:
        return [piece]
    nodes = [-1] + [s["pos"] for s in safe] + [n - 1]
    N = len(nodes)
    cost, count, pred = [math.inf] * N, [2 ** 31 - 1] * N, [None] * N
    cost[0], count[0] = 0.0, 0
    for x in range(1, N):
        for y in range(x):
            if cost[y] == math.inf:
                continue
            d = rdur(nodes[y] + 1, nodes[x])
            if d < CFG["soft_split_min_duration_ms"]:
                continue
            dev = CFG["preferred_min_duration_ms"] - d if d < CFG["preferred_min_duration_ms"] else (
                d - CFG["unpunctuated_preferred_max_duration_ms"] if d > CFG["unpunctuated_preferred_max_duration_ms"] else 0)
            over = max(0, d - CFG["target_max_duration_ms"])
            b = 0.0 if x == N - 1 else 1 - safe[x - 1]["q"]
            c = cost[y] + CFG["unpunctuated_duration_penalty_per_second"] * dev / 1000 + \
                CFG["unpunctuated_over_target_penalty_per_second"] * over / 1000 + b
            if c + 1e-9 < cost[x] or (abs(c - cost[x]) <= 1e-9 and count[y] + 1 < count[x]):
                cost[x], count[x], pred[x] = c, count[y] + 1, y
    if pred[N - 1] is None:
        return [piece]
    cuts, node = [], pred[N - 1]
    while node:
        cuts.append(node - 1)
        node = pred[node]
    pieces, start = [], 0
    for k in reversed(cuts):
        s = safe[k]
        pieces.append(piece[start:s["pos"] + 1])
        start = s["pos"] + 1
        log.append(dict(fields(s), event="unpunctuated_global_cut"))
    pieces.append(piece[start:])
    return pieces


def split_piece(piece, sid, tokens, cache, log, v2):
    n = len(piece)
    T = [tokens[p] for p in piece]

    def dur(a, b):
        return T[b]["end"] - T[a]["start"]

    def text(a, b):
        return join(t["text"] for t in T[a:b + 1])

    if n == 0 or dur(0, n - 1) <= CFG["sentence_max_duration_ms"]:
        return [piece]
    if v2 and not contains_terminal(text(0, n - 1)):
        return split_unpunct(piece, sid, tokens, cache, log)
    gaps = [T[j + 1]["start"] - T[j]["end"] for j in range(n - 1)]
    if (dur(0, n - 1) <= CFG["preserve_complete_sentence_until_ms"] and not any(g > CFG["large_gap_ms"] for g in gaps)
            and contains_terminal(T[-1]["text"])):
        return [piece]
    target = next((j for j in range(n - 1) if T[j]["end"] - T[0]["start"] >= CFG["sentence_max_duration_ms"]), n - 1)

    def sides(j):
        return (dur(0, j) >= CFG["soft_split_min_duration_ms"] and semantic_units(text(0, j)) >= 1
                and dur(j + 1, n - 1) >= CFG["soft_split_min_duration_ms"] and semantic_units(text(j + 1, n - 1)) >= 1)

    punct = [j for j in range(n - 1) if allowed_punct(T[j]["text"]) and sides(j)]
    if punct:
        cands = [max(j for j in punct if j <= target)] if any(j <= target for j in punct) else []
        cands += [min(j for j in punct if j > target)] if any(j > target for j in punct) else []
        source = "nearest_allowed_punctuation"
    else:
        large, boundary, pause, valid = [], [], [], []
        for j in range(n - 1):
            cp, i = last_non_closer(T[j]["text"])
            if i is not None and cp[i] in (0x3B, 0xFF1B):
                continue
            g = max(0, gaps[j])
            if g > CFG["large_gap_ms"]:
                large.append(j)
            if not sides(j):
                continue
            valid.append(j)
            a, b = T[j]["speaker"], T[j + 1]["speaker"]
            if (a is not None and b is not None and a != b) or T[j]["fb"]:
                boundary.append(j)
            elif g >= CFG["pause_gap_ms"]:
                pause.append(j)
        for lst, name in ((large, "large_gap_fallback"), (boundary, "source_asr_boundary"),
                          (pause, "pause_semantic_fallback"), (valid, "semantic_fallback")):
            if lst or name == "semantic_fallback":
                cands, source = sorted(lst, key=lambda j: abs(j - target)), name
                break
        cands = cands[:max(CFG["split_max_candidates"], 1)]
    if not cands:
        return [piece]
    ctx = []
    for c in cands:
        ctx += [tail(text(0, c), CFG["split_context_max_chars"]), head(text(c + 1, n - 1), CFG["split_context_max_chars"])]
    vec = cache.encode(ctx)
    best_jump, best_units, best = -math.inf, -1, cands[0]
    for k, c in enumerate(cands):
        jump = 1 - cosine(vec[2 * k], vec[2 * k + 1])
        units = min(semantic_units(text(0, c)), semantic_units(text(c + 1, n - 1)))
        if jump > best_jump or (abs(jump - best_jump) <= 1e-12 and units > best_units):
            best_jump, best_units, best = jump, units, c
    log.append({"source_sentence_id": sid, "cut_after_token_id": T[best]["id"], "semantic_jump": best_jump,
                "candidate_count": len(cands), "candidate_source": source, "cut_gap_ms": max(0, gaps[best])})
    return split_piece(piece[:best + 1], sid, tokens, cache, log, v2) + split_piece(piece[best + 1:], sid, tokens, cache, log, v2)


# ---- merging ----
def merge(units, emb, log):
    n = len(units)
    spans = [[i, i] for i in range(n)]
    if n < 2:
        return spans
    cache = {}

    def span_emb(s):
        key = (s[0], s[1])
        if key not in cache:
            acc = [0.0] * len(emb[s[0]])
            for u in range(s[0], s[1] + 1):
                acc = [f32(a + x) for a, x in zip(acc, emb[u])]
            cnt = f32(s[1] - s[0] + 1)
            mean = [f32(a / cnt) for a in acc]
            norm = math.sqrt(sum(x * x for x in mean))
            cache[key] = [f32(x / norm) for x in mean]
        return cache[key]

    sims = sorted(cosine(span_emb([i, i]), span_emb([i + 1, i + 1])) for i in range(n - 1))
    threshold = interp(sims, min(1.0, max(0.0, CFG["merge_similarity_quantile"])))
    log.append({"event": "adaptive_thresholds", "duration_basis": "timeline_milliseconds",
                "similarity_quantile": CFG["merge_similarity_quantile"], "similarity_threshold": threshold,
                "speaker_change_is_hard_boundary": False, "gap_is_hard_boundary": False})

    def d(s):
        return units[s[1]]["end"] - units[s[0]]["start"]

    def dev(x):
        return CFG["preferred_min_duration_ms"] - x if x < CFG["preferred_min_duration_ms"] else (
            x - CFG["preferred_max_duration_ms"] if x > CFG["preferred_max_duration_ms"] else 0)

    def pen(x):
        return dev(x) / 1000 * CFG["duration_penalty_per_second"]

    def evaluate(L, R):
        ld, rd = d(L), d(R)
        ls, rs = ld < CFG["target_min_duration_ms"], rd < CFG["target_min_duration_ms"]
        if not ls and not rs:
            return None
        joined = join(units[u]["text"] for u in range(L[0], R[1] + 1))
        if contains_terminal(joined) and not ends_terminal(joined):
            return None
        sim = cosine(span_emb(L), span_emb(R))
        ultra = min(ld, rd) < CFG["ultra_short_duration_ms"]
        both = ls and rs
        a, b = units[L[1]]["speaker"], units[R[0]]["speaker"]
        sc = a is not None and b is not None and a != b
        comb = units[R[1]]["end"] - units[L[0]]["start"]
        cur = max(pen(ld) if ls else 0.0, pen(rd) if rs else 0.0, 0.0)
        cp = pen(comb)
        if not ultra and cp > cur + CFG["merge_duration_penalty_tolerance"]:
            return None
        gap = max(0, units[R[0]]["start"] - units[L[1]]["end"])
        if gap > CFG["large_gap_ms"] and comb > CFG["target_max_duration_ms"]:
            return None
        if comb > CFG["target_max_duration_ms"] and not (ultra and comb <= CFG["merge_hard_max_duration_ms"]):
            return None
        if sim < threshold and not ultra and not both:
            return None
        score = (sim + (CFG["merge_both_short_bonus"] if both else 0) - (CFG["merge_speaker_change_penalty"] if sc else 0)
                 - min(gap / 1000 * CFG["merge_gap_penalty_per_second"], CFG["merge_gap_penalty_max"])
                 - max(0, comb - CFG["target_max_duration_ms"]) / 1000 * CFG["merge_over_target_penalty_per_second"] - cp)
        return dict(both=both, score=score, sim=sim, gap=gap, sc=sc, ultra=ultra, comb=comb)

    while len(spans) >= 2:
        best, bj = None, None
        for j in range(len(spans) - 1):
            e = evaluate(spans[j], spans[j + 1])
            if e and (best is None or (e["both"], e["score"], e["sim"]) > (best["both"], best["score"], best["sim"])):
                best, bj = e, j
        if best is None:
            break
        L, R = spans[bj], spans[bj + 1]
        log.append({"event": "adaptive_short_merge", "left_sentence_ids": [units[L[0]]["index"], units[L[1]]["index"]],
                    "right_sentence_ids": [units[R[0]]["index"], units[R[1]]["index"]], "combined_duration_ms": best["comb"],
                    "similarity": best["sim"], "merge_score": best["score"], "gap_ms": best["gap"],
                    "speaker_change": best["sc"], "ultra_short": best["ultra"]})
        spans[bj] = [L[0], R[1]]
        del spans[bj + 1]
    return spans


def main():
    inp = json.load(open(sys.argv[1], encoding="utf-8"))
    v2 = inp["fallback_v2"]
    version = "asr_split_final_v3_unpunctuated_fallback_v2" if v2 else "asr_split_final_v3"
    tokens, dropped = parse_tokens(inp["snapshot"], inp["duration_ms"])
    cache = Cache(inp["vectors"])
    units = build_units(tokens, v2)
    over_log, new_units = [], []
    for u in units:
        if u["end"] - u["start"] > CFG["sentence_max_duration_ms"]:
            for piece in split_piece(u["pos"], u["index"], tokens, cache, over_log, v2):
                if piece:
                    new_units.append(make_unit(tokens, piece, len(new_units)))
        else:
            new_units.append(dict(u, index=len(new_units)))
    units = new_units
    emb = cache.encode([u["text"] for u in units])
    scores = []
    n = len(units)
    W, C = CFG["boundary_context_units"], CFG["boundary_context_max_chars"]
    if n >= 2:
        ctx = []
        for i in range(1, n):
            ctx += [tail(join(u["text"] for u in units[max(0, i - W):i]), C), head(join(u["text"] for u in units[i:min(n, i + W)]), C)]
        vec = cache.encode(ctx)
        for i in range(1, n):
            sim = cosine(vec[2 * (i - 1)], vec[2 * (i - 1) + 1])
            raw = units[i]["start"] - units[i - 1]["end"]
            gap = max(raw, 0)
            if gap > CFG["sentence_gap_ms"]:
                gb = CFG["long_gap_bonus"]
            elif raw < 1 or CFG["gap_bonus_max"] <= 0:
                gb = 0
            else:
                gb = min(CFG["gap_bonus_max"] * raw / max(CFG["gap_bonus_scale_ms"], 1), CFG["gap_bonus_max"])
            a, b = units[i - 1]["speaker"], units[i]["speaker"]
            sb = CFG["speaker_change_bonus"] if a is not None and b is not None and a != b else 0
            scores.append({"after_sentence_id": units[i - 1]["index"], "score": 1 - sim + gb + sb, "semantic_score": 1 - sim,
                           "similarity": sim, "gap_ms": gap, "gap_bonus": gb, "speaker_bonus": sb})
    merge_log = []
    spans = merge(units, emb, merge_log)
    segments, skipped = [], 0
    by_id = {}
    for s in scores:
        by_id.setdefault(s["after_sentence_id"], s["score"])
    for k, (first, last) in enumerate(spans):
        pos, safe = [], set()
        for u in units[first:last + 1]:
            for p in u["pos"]:
                if p not in pos:
                    pos.append(p)
            safe.add(u["pos"][-1])
        audio = []
        for p in pos:
            t = tokens[p]
            a = {"unit_id": t["id"], "start_ms": t["start"], "end_ms": t["end"], "text": t["text"],
                 "sentence_terminal": ends_terminal(t["text"]), "safe_boundary_after": p in safe, "source": "correct_word_timeline"}
            if t["speaker"] is not None:
                a["speaker_id"] = t["speaker"]
            if t["para"] is not None:
                a["paragraph_id"] = t["para"]
            audio.append(a)
        seg = {"segment_id": "asr_split_%06d" % k, "start_ms": min(tokens[p]["start"] for p in pos),
               "end_ms": max(tokens[p]["end"] for p in pos), "transcript": join(tokens[p]["text"] for p in pos),
               "audio_kind": "speech", "audio_units": audio, "correct_token_ids": [tokens[p]["id"] for p in pos],
               "sentence_ids": [units[u]["index"] for u in range(first, last + 1)], "source_pipeline": version}
        if units[last]["index"] in by_id and inp["score_boundaries"]:
            seg["boundary_score"] = by_id[units[last]["index"]]
        if seg["start_ms"] < seg["end_ms"]:
            segments.append(seg)
        else:
            skipped += 1
    summary = {"version": version, "input_timeline": "correct_word_timeline", "input_correct_tokens": len(tokens),
               "skipped_correct_tokens": dropped, "skipped_nonpositive_asr_segments": skipped, "sentence_units": n,
               "output_segments": len(segments)}
    audit = {"oversized_sentence_splits": over_log, "short_sentence_merges": merge_log, "boundary_scores": scores}
    json.dump({"segments": segments, "summary": summary, "audit": audit}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
