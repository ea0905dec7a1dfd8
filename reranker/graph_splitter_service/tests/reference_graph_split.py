"""Reference of the graph splitter's algorithm in plain Python (no numpy, no networkx), written
from the algorithm's description: the Mersenne Twister and its masked draw, Louvain, sentence
chunking, refinement, and the four phases of process() with their arithmetic.

Usage:
  reference_graph_split.py louvain INPUT.json   {"graphs": [{"n", "edges": [[a, b, w]], "resolution"}]}
      -> {"communities": [[[nodes]...] per graph]}
  reference_graph_split.py process INPUT.json   {"text", "params", "vectors": {text: [floats]}}
      -> {"chunks": [{"text", "raw_start_byte", "raw_end_byte", "raw_start_char", "raw_end_char"}]}
Texts are handled as UTF-8 bytes throughout, as the splitter counts characters by lead bytes.
"""
import json
import math
import struct
import sys


# ---- the Mersenne Twister (32-bit, standard parameters, seeded by a single integer) ----
class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            self.mt[i] = (1812433253 * (self.mt[i - 1] ^ (self.mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
        self.index = 624

    def next(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


def draw_below(gen, r):
    w = (r - 1).bit_length()
    mask = (1 << w) - 1
    while True:
        t = gen.next() & mask
        if t < r:
            return t


# ---- Louvain ----
def move_nodes(level, res):
    n, adj, nw, m = level
    community = list(range(n))
    k = [nw[i] + sum(w for _, w in adj[i]) for i in range(n)]
    tot = list(k)
    order = list(range(n))
    gen = MT19937(42)
    for _ in range(30):
        if n >= 2:
            for p in range(n - 1):
                r = draw_below(gen, n - p)
                if r:
                    order[p], order[p + r] = order[p + r], order[p]
        moved = False
        for i in order:
            c = community[i]
            tot[c] -= k[i]
            if not adj[i]:
                tot[c] += k[i]
                continue
            wsum = {}
            for j, w in adj[i]:
                if j != i:
                    wsum[community[j]] = wsum.get(community[j], 0.0) + w
            best, best_gain = c, wsum.get(c, 0.0) - k[i] * (tot[c] * res) / (2 * m)
            for cc, w in wsum.items():
                if cc == c:
                    continue
                gain = w - k[i] * (tot[cc] * res) / (2 * m)
                if gain > best_gain + 1e-10:
                    best, best_gain = cc, gain
            if best != c:
                community[i] = best
                moved = True
            tot[best] += k[i]
        if not moved:
            break
    renum = {}
    return [renum.setdefault(c, len(renum)) for c in community]


def detect_communities(n, edges, res):
    if n <= 0:
        return []
    adj = [[] for _ in range(n)]
    for a, b, w in edges:
        if a != b:
            adj[a].append((b, w))
            adj[b].append((a, w))
    m = sum(w for lst in adj for _, w in lst) / 2.0
    level = (n, adj, [0.0] * n, m)
    comms = [[i] for i in range(n)]
    while True:
        assign = move_nodes(level, res)
        if all(assign[i] == i for i in range(level[0])):
            return comms
        K = max(assign) + 1 if assign else 0
        nxt_comms = [[] for _ in range(K)]
        nw = [0.0] * K
        links = [dict() for _ in range(K)]
        for i in range(level[0]):
            nxt_comms[assign[i]] += comms[i]
            nw[assign[i]] += level[2][i]
        for i in range(level[0]):
            for j, w in level[1][i]:
                if assign[i] == assign[j]:
                    nw[assign[i]] += w
                else:
                    links[assign[i]][assign[j]] = links[assign[i]].get(assign[j], 0.0) + w
        adj2 = [[(to, links[c][to]) for to in sorted(links[c])] for c in range(K)]
        level = (K, adj2, nw, m)
        comms = nxt_comms


def similarity_matrix(vecs):
    n = len(vecs)
    sim = [[0.0] * n for _ in range(n)]
    for i in range(n):
        sim[i][i] = 1.0
        for j in range(i + 1, n):
            ln = min(len(vecs[i]), len(vecs[j]))
            body = ln // 16 * 16
            d = 0.0
            for k in range(body):
                d += vecs[i][k] * vecs[j][k]
            for k in range(body, ln):
                d = fma(vecs[i][k], vecs[j][k], d)
            sim[i][j] = sim[j][i] = d
    return sim


def fma(a, b, c):
    # Exact a*b + c rounded once: fractions give the exact value.
    from fractions import Fraction
    return float(Fraction(a) * Fraction(b) + Fraction(c))


# ---- characters (lead-byte rule) ----
def clen(b):
    if b < 0x80:
        return 1
    if 0xC0 <= b <= 0xDF:
        return 2
    if 0xE0 <= b <= 0xEF:
        return 3
    if 0xF0 <= b <= 0xF7:
        return 4
    return 1


def starts(t):
    out, p = [], 0
    while p < len(t):
        out.append(p)
        p += clen(t[p])
    return out


def nchars(t):
    return len(starts(t))


def c2b(t, k):
    p = 0
    for _ in range(k):
        if p >= len(t):
            break
        p += clen(t[p])
    return min(p, len(t))


def b2c(t, off):
    if off == 0:
        return 0
    n, total = 0, 0
    while total < len(t):
        total += clen(t[total])
        n += 1
        if total >= off:
            break
    return n


MARKERS = ["。".encode(), "！".encode(), "？".encode(), b".", b"!", b"?", b"\n"]


def end_len(t, p):
    for m in MARKERS:
        if t[p:p + len(m)] == m:
            return len(m)
    return 0


def sentences(t):
    out, piece, p = [], 0, 0
    while p < len(t):
        L = end_len(t, p)
        if not L:
            p += clen(t[p])
            continue
        s = t[piece:p + L].strip(b" \t\n\r")
        if s:
            out.append(s)
        p += L
        piece = p
    return out


def chunks_of(t, size, overlap, fallback):
    sents = sentences(t)
    if not sents:
        if not fallback or not t:
            return []
        st = starts(t)
        n = len(st)
        step = 1 if size < 2 else size

        def boundary(p):
            b = t[st[p]]
            if b < 0x80:
                return chr(b) in " \t\n\v\f\r!,.:;?"
            return any(t[st[p]:st[p] + 3] == m.encode() for m in "。！？，：；")

        out, start = [], 0
        while start <= n - 1:
            target = min(start + step, n)
            end = None
            for p in range(start, n):
                if not boundary(p):
                    continue
                if p < target:
                    end = p + 1
                    continue
                if end is None:
                    end = p + 1
                break
            if end is None:
                end = n
            chunk = t[st[start]:(st[end] if end < n else len(t))]
            if chunk:
                out.append(chunk)
            if end > n - 1:
                break
            start = end
        return out
    limit = int(size * 1.2)
    lens = [nchars(s) for s in sents]
    out, group, running = [], [], 0
    for i, s in enumerate(sents):
        if group and running + lens[i] > limit:
            out.append(b" ".join(sents[g] for g in group))
            keep = min(overlap, len(group))
            group = group[len(group) - keep:]
            running = sum(lens[g] for g in group) + max(len(group) - 1, 0)
        group.append(i)
        running += lens[i]
    if group:
        out.append(b" ".join(sents[g] for g in group))
    return out


def refine(t, p):
    total = nchars(t)
    if p < 1:
        return 0
    if p >= total:
        return total
    a, b = c2b(t, max(0, p - 200)), c2b(t, min(p + 50, total))
    w = t[a:b]

    def best(markers):
        bp, bl = None, 0
        for m in markers:
            f = w.rfind(m)
            if f >= 0 and (bp is None or f > bp):
                bp, bl = f, len(m)
        return None if bp is None else b2c(t, a + bp + bl)

    r = best([m.encode() for m in ["。", "！", "？", ".", "!", "?", "\n", ";"]])
    if r is not None:
        return r
    r = best([m.encode() for m in [",", ":", "，", "："]])
    if r is not None:
        return r
    s = w.rfind(b" ")
    return b2c(t, a + s + 1) if s >= 0 else -1


# ---- normalisation and output ----
def preprocess(raw):
    p1, o1, i = bytearray(), [], 0
    while i < len(raw):
        if raw[i] != 0x0A:
            p1.append(raw[i]); o1.append(i); i += 1
            continue
        j = i
        while j < len(raw) and raw[j] == 0x0A:
            j += 1
        p1.append(0x20 if j - i == 1 else 0x0A); o1.append(i); i = j
    o1.append(len(raw))
    p2, o2 = bytearray(), []
    for i, c in enumerate(p1):
        if c == 0x20 and i > 0 and p1[i - 1] == 0x20:
            continue
        p2.append(c); o2.append(o1[i])
    o2.append(o1[-1])
    ws = b" \t\n\r"
    first, last = 0, len(p2)
    while first < len(p2) and p2[first] in ws:
        first += 1
    while last > first and p2[last - 1] in ws:
        last -= 1
    if first == last:
        return b"", [len(raw)]
    return bytes(p2[first:last]), o2[first:last + 1]


def chunk_result(text, rb0, rb1, raw):
    return {"text": text.decode("utf-8", "surrogateescape"), "raw_start_byte": rb0, "raw_end_byte": rb1,
            "raw_start_char": b2c(raw, rb0), "raw_end_char": b2c(raw, rb1)}


def output(segs, t, offs, raw):
    out = []
    for s, e in segs:
        if e <= s:
            continue
        b0, b1 = c2b(t, s), c2b(t, e)
        if b1 <= b0:
            continue
        x = t[b0:b1].rstrip(b" \t\n\r")
        if x and not any(x.endswith(m) for m in [b".", b"!", b"?", "。".encode(), "！".encode(), "？".encode()]):
            while True:
                if x[-1:] in (b",", b":", b";"):
                    x = x[:-1]
                elif any(x.endswith(m.encode()) for m in "，：；"):
                    x = x[:-3]
                else:
                    break
            x = x.rstrip(b" \t\n\r")
            if x:
                x += b"."
        k = len(offs)
        out.append(chunk_result(x, offs[min(k - 1, b0)], offs[min(k - 1, b1)], raw))
    return out


# ---- phases ----
def merge(segs, min_len):
    segs = sorted(segs)
    i = 0
    while i < len(segs):
        if segs[i][1] - segs[i][0] >= min_len:
            i += 1
            continue
        hp, hn = i > 0, i + 1 < len(segs)
        if not hp and not hn:
            i += 1
            continue
        if hp and (not hn or segs[i - 1][1] - segs[i - 1][0] <= segs[i + 1][1] - segs[i + 1][0]):
            segs[i - 1] = [segs[i - 1][0], segs[i][1]]
        else:
            segs[i + 1] = [segs[i][0], segs[i + 1][1]]
        del segs[i]
    return segs


def split_oversized(seg, t, mx, min_len):
    L = seg[1] - seg[0]
    if L <= int(mx * 1.05):
        return [seg]
    pieces = (L + mx - 1) // mx
    target = L // pieces
    s = t[c2b(t, seg[0]):c2b(t, seg[1])]
    out, cursor, k = [], 0, 0
    while True:
        want = cursor + target
        if L - want < min_len:
            break
        cut = refine(s, want)
        if cut - cursor < min_len or L - cut < min_len:
            break
        out.append([seg[0] + cursor, seg[0] + cut])
        k += 1
        cursor = cut
        if k == pieces - 1:
            break
    if cursor < L:
        out.append([seg[0] + cursor, seg[1]])
    return out


def chunk_end(t, piece, last):
    f = t.rfind(piece) if last else t.find(piece)
    if f >= 0:
        return f + len(piece)
    ss = sentences(piece)
    if not ss:
        return None
    f = t.rfind(ss[-1]) if last else t.find(ss[-1])
    return f + len(ss[-1]) if f >= 0 else None


def split_one(seg, t, fallback, embed):
    s = t[c2b(t, seg[0]):c2b(t, seg[1])]
    L = seg[1] - seg[0]
    sub = chunks_of(s, 250, 1, fallback)
    n = len(sub)

    def cut(r):
        return [[seg[0], seg[0] + r], [seg[0] + r, seg[1]]]

    if n < 2:
        if L > 1000:
            r = refine(s, L // 2)
            if 1 <= r < L:
                return cut(r)
        return [seg]
    vecs = embed(sub)
    sim = similarity_matrix(vecs)
    raw = -1
    if n >= 3:
        min_edges = int(0.2 * n)
        pair = None
        for th in (0.75, 0.7, 0.6):
            edges = [(i, j, sim[i][j]) for i in range(n) for j in range(i + 1, n) if sim[i][j] > th]
            if len(edges) < min_edges:
                continue
            res = 1.0
            for _ in range(5):
                c = detect_communities(n, edges, res)
                if len(c) == 2:
                    pair = c
                    break
                res += -0.1 if len(c) > 2 else 0.1
            if pair:
                break
        if pair:
            pair.sort(key=lambda c: min(c) if c else 0)
            end_node = max(pair[0]) if pair[0] else 0
            e = chunk_end(s, sub[end_node], True)
            raw = -1 if e is None else (0 if e == 0 else b2c(s, e))
    if raw == -1:
        m = n - 1
        a = [sim[k][k + 1] for k in range(m)]
        lo, hi = int(0.3 * m), int(0.7 * m)
        if not lo < hi:
            lo, hi = 0, m
        mv = 1e9
        for k in range(lo, hi):
            if a[k] < mv:
                mv = a[k]
        idx = next((k for k in range(lo, hi) if abs(a[k] - mv) < 1e-15), -1)
        if idx >= 0:
            e = chunk_end(s, sub[idx], False)
            raw = -1 if e is None else b2c(s, e)
    if raw != -1:
        r = refine(s, raw)
        if r < 150 or L - r < 150:
            r = refine(s, L // 2)
        if 1 <= r < L:
            return cut(r)
    if L > 1000:
        r = refine(s, L // 2)
        if 1 <= r < L:
            return cut(r)
    return [seg]


def dynamic_min(n):
    if n < 1000:
        return 150
    t = math.tanh(0.5 * math.log(n / 10000.0))
    v = fma(225.0, t, 375.0)
    return int(math.floor(v + 0.5))


def process(raw, p, embed):
    t, offs = preprocess(raw)
    total = nchars(t)
    if p["min_process_chars"] >= 1 and total < p["min_process_chars"]:
        return [chunk_result(t, offs[0], offs[-1], raw)]
    dmin = dynamic_min(nchars(raw))
    fmin = max(dmin, p["min_segment_len"]) if p["min_segment_len"] >= 1 else dmin
    chunks = chunks_of(t, p["chunk_size"], p["chunk_overlap_sentences"], p["allow_char_chunk_fallback"])
    n = len(chunks)
    if n < 3:
        segs = [[0, total]]
    else:
        vecs = embed(chunks)
        sim = similarity_matrix(vecs)
        edges = [(i, j, sim[i][j]) for i in range(n) for j in range(i + 1, n) if sim[i][j] > p["initial_threshold"]]
        comms = detect_communities(n, edges, 1.0)
        if len(comms) <= 1:
            for r in (1.5, 2.0, 2.5, 3.0, 4.0, 5.0):
                c = detect_communities(n, edges, r)
                if len(c) >= 2:
                    comms = c
                    break
        if len(comms) >= 11:
            for r in (0.8, 0.6, 0.4):
                c = detect_communities(n, edges, r)
                if 2 <= len(c) <= 10:
                    comms = c
                    break
        comms.sort(key=lambda c: min(c) if c else 0)
        segs, prev = [], 0
        for c in comms[:-1]:
            if not c:
                continue
            e = chunk_end(t, chunks[max(c)], True)
            if e is None:
                continue
            refined = refine(t, 0 if e == 0 else b2c(t, e))
            if refined > prev:
                segs.append([prev, refined])
                prev = refined
        if prev < total:
            segs.append([prev, total])
    limit = max(3 * p["chunk_size"], 1000)
    for i in range(p["max_iterations"]):
        if not segs:
            break
        lens = [e - s for s, e in segs]
        nn = len(lens)
        mean = sum(lens) / nn
        std = math.sqrt(sum((x - mean) ** 2 for x in lens) / nn)
        mx = max(lens)
        idx = lens.index(mx)
        if std <= p["std_dev_threshold"] and nn >= 2 and mx <= limit:
            break
        if mx <= 1199 and 1.3 * mean > mx and nn >= 2 and mx <= limit:
            break
        pieces = split_one(segs[idx], t, p["allow_char_chunk_fallback"], embed)
        if len(pieces) >= 2:
            segs = segs[:idx] + pieces + segs[idx + 1:]
            continue
        break
    segs = merge(segs, fmin)
    mx = p["max_segment_len"] if p["max_segment_len"] > 0 else 4000
    segs = [piece for s in segs for piece in split_oversized(s, t, mx, fmin)]
    return output(segs, t, offs, raw)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    inp = json.load(open(path, encoding="utf-8"))
    if mode == "louvain":
        out = [detect_communities(g["n"], [tuple(e) for e in g["edges"]], g["resolution"]) for g in inp["graphs"]]
        json.dump({"communities": out}, sys.stdout)
        return
    vectors = {k.encode("utf-8", "surrogateescape"): [f32(x) for x in v] for k, v in inp["vectors"].items()}

    def embed(texts):
        return [vectors[x] for x in texts]

    chunks = process(inp["text"].encode("utf-8", "surrogateescape"), inp["params"], embed)
    json.dump({"chunks": chunks}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
