"""Tiny mmBERT entity-model files and their Python references.

    /usr/bin/python3 -m tests.models.mmbert OUT_DIR tokenizer

writes, under OUT_DIR:
  tokenizer.json, tokenizer_config.json   a byte-fallback BPE tokenizer in the one accepted
                                          shape, trained here on a small mixed-script corpus; some
                                          byte tokens are left out so unknown runs occur
  tokenizer.vez                           both blobs in a .vez cache
  tokenizer_only.vez, no_tokenizer.vez    without the configuration blob; without any blob
  tokenizer_cases.json                    texts and what the encoder below makes of them: ids,
                                          tokens, byte spans and special flags
The encoder here works on code points and maps them to byte offsets at the end, independently of
the byte-oriented C++ one.
"""
import json
import math
import os
import sys
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
from vez_file import Writer  # noqa: E402

META = "\u2581"
SPECIALS = ["<pad>", "<eos>", "<bos>", "<unk>"]
ADDED = [("<mask>", True), ("[ENT]", False), ("[ENT]x", False)]
CORPUS = ("Hello world hello there the world of words and wonders "
          "中文 文本 中文本 日本語 本語 emoji 😀 ok café naïve tab line "
          "Zürich Straße résumé the other hello ab abc aaa")
# Byte tokens for ASCII and for the bytes of é only: other characters outside the vocabulary
# become unknown.
BYTES = list(range(0x00, 0x80)) + [0xC3, 0xA9]
MERGES = 80

TEXTS = [
    "",
    "Hello world",
    "hello  world   of  words ",
    " leading space",
    "tab\there\nnew line\r\n",
    "中文 文本 and 日本語!",
    "emoji 😀😀 ok 🎉",
    "x<mask>y[ENT]z[ENT]xx ab<mask>cd",
    "<mask><mask> [ENT]",
    "café résumé é",
    "unknown ЖЖЖ run Жx",
    "Zürich Straße naïve",
    "aaa abc the other",
    "ÿ~\u2581 metaspace",
]


def merge_pair(symbols, pair):
    """symbols with every occurrence of the adjacent pair joined, left to right."""
    out, i = [], 0
    while i < len(symbols):
        if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == pair:
            out.append(symbols[i] + symbols[i + 1])
            i += 2
        else:
            out.append(symbols[i])
            i += 1
    return out


def learn_merges(words, count):
    """Up to `count` BPE merges of lists of symbols: the most frequent pair first, ties by pair."""
    merges = []
    for _ in range(count):
        pairs = Counter()
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += 1
        if not pairs:
            break
        best = sorted(pairs.items(), key=lambda kv: (-kv[1], kv[0]))[0][0]
        merges.append(best)
        words = [merge_pair(w, best) for w in words]
    return merges


def train():
    merges = learn_merges([list(META + w) for w in CORPUS.split(" ")], MERGES)
    vocab = {}
    for t in SPECIALS:
        vocab[t] = len(vocab)
    for b in BYTES:
        vocab["<0x%02X>" % b] = len(vocab)
    for ch in sorted(set(CORPUS.replace(" ", META)) | {META}):
        vocab.setdefault(ch, len(vocab))
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    # A merge listed twice keeps its first rank.
    lines = ["%s %s" % m for m in merges] + ["%s %s" % merges[0]]
    return vocab, lines


def tokenizer_json(vocab, merges):
    added = []
    for content, special in ADDED:
        vocab_id = vocab.setdefault(content, len(vocab))
        added.append({"id": vocab_id, "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": special})
    for t in SPECIALS:
        added.append({"id": vocab[t], "content": t, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": META},
        "pre_tokenizer": {"type": "Metaspace", "replacement": META, "prepend_scheme": "always",
                          "split": False, "add_prefix_space": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "<eos>", "type_id": 0}}],
            "pair": [],
            "special_tokens": {
                "<bos>": {"id": "<bos>", "ids": [vocab["<bos>"]], "tokens": ["<bos>"]},
                "<eos>": {"id": "<eos>", "ids": [vocab["<eos>"]], "tokens": ["<eos>"]}}},
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True,
                  "ignore_merges": False, "vocab": vocab, "merges": merges},
    }


class Encoder:
    """Encodes from the tokenizer.json document, on code points."""

    def __init__(self, doc, unk="<unk>", bos="<bos>", eos="<eos>"):
        model = doc["model"]
        self.vocab = dict(model["vocab"])
        self.added = []
        for a in doc["added_tokens"]:
            self.vocab[a["content"]] = a["id"]
            self.added.append(a)
        self.added.sort(key=lambda a: (-len(a["content"].encode()), a["id"]))
        self.ranks = {}
        for i, line in enumerate(model["merges"]):
            left, right = line.split(" ", 1)
            self.ranks.setdefault((left, right), i)
        self.unk, self.bos, self.eos = unk, bos, eos

    def encode(self, text):
        # Byte offset of each code point, and one past the end.
        offsets = [0]
        for ch in text:
            offsets.append(offsets[-1] + len(ch.encode()))
        out = []  # [id, text, start, end] with start None for no source, special flag
        i, seg = 0, 0
        while i < len(text):
            hit = None
            for a in self.added:
                if text.startswith(a["content"], i):
                    hit = a
                    break
            if hit is None:
                i += 1
                continue
            self.stretch(text, seg, i, offsets, out)
            n = len(hit["content"])
            out.append([hit["id"], hit["content"], offsets[i], offsets[i + n], hit["special"]])
            i += n
            seg = i
        self.stretch(text, seg, len(text), offsets, out)
        ids = [self.vocab[self.bos]] + [t[0] for t in out] + [self.vocab[self.eos]]
        toks = [self.bos] + [t[1] for t in out] + [self.eos]
        spans = [None] + [None if t[2] is None else [t[2], t[3]] for t in out] + [None]
        special = [1] + [1 if t[4] else 0 for t in out] + [1]
        return {"ids": ids, "tokens": toks, "spans": spans, "special": special}

    def stretch(self, text, a, b, offsets, out):
        if a == b:
            return
        # Characters with their source code-point index; the prefix has none.
        chars = [(META if text[k] == " " else text[k], k) for k in range(a, b)]
        if chars[0][0] != META:
            chars.insert(0, (META, None))
        words, cur = [], []
        for c in chars:
            if c[0] == META and cur:
                words.append(cur)
                cur = []
            cur.append(c)
        words.append(cur)
        for w in words:
            self.word(w, offsets, out)

    def word(self, w, offsets, out):
        syms = [([c[0]], [c[1]]) for c in w]  # texts and sources of each symbol
        while len(syms) > 1:
            cands = [(self.ranks[("".join(syms[k][0]), "".join(syms[k + 1][0]))], k)
                     for k in range(len(syms) - 1)
                     if ("".join(syms[k][0]), "".join(syms[k + 1][0])) in self.ranks]
            if not cands:
                break
            _, k = min(cands)
            syms[k:k + 2] = [(syms[k][0] + syms[k + 1][0], syms[k][1] + syms[k + 1][1])]
        unk_id = self.vocab[self.unk]
        for chars, sources in syms:
            s = "".join(chars)
            real = [k for k in sources if k is not None]
            if s in self.vocab:
                if real:
                    out.append([self.vocab[s], s, offsets[min(real)], offsets[max(real) + 1], False])
                else:
                    out.append([self.vocab[s], s, None, None, False])
                continue
            for ch, k in zip(chars, sources):
                lo, hi = (None, None) if k is None else (offsets[k], offsets[k + 1])
                for byte in ch.encode():
                    name = "<0x%02X>" % byte
                    if name in self.vocab:
                        out.append([self.vocab[name], name, lo, hi, False])
                    elif out and out[-1][0] == unk_id:
                        if out[-1][2] is None:
                            out[-1][2], out[-1][3] = lo, hi
                        elif lo is not None:
                            out[-1][2], out[-1][3] = min(out[-1][2], lo), max(out[-1][3], hi)
                    else:
                        out.append([unk_id, self.unk, lo, hi, False])


def write_tokenizer(out):
    vocab, merges = train()
    doc = tokenizer_json(vocab, merges)
    config = {"model_max_length": 8192, "padding_side": "right", "bos_token": "<bos>",
              "eos_token": {"content": "<eos>", "lstrip": False}, "pad_token": "<pad>", "unk_token": "<unk>"}
    text, config_text = json.dumps(doc, ensure_ascii=False), json.dumps(config)
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        f.write(config_text)
    for name, blobs in [("tokenizer.vez", {"mmbert/tokenizer.json": text, "mmbert/tokenizer_config.json": config_text}),
                        ("tokenizer_only.vez", {"mmbert/tokenizer.json": text}),
                        ("no_tokenizer.vez", {"mmbert/other": "x"})]:
        w = Writer()
        w.blobs.update(blobs)
        w.write(os.path.join(out, name))
    enc = Encoder(doc)
    cases = [dict(text=t, **enc.encode(t)) for t in TEXTS]
    with open(os.path.join(out, "tokenizer_cases.json"), "w", encoding="utf-8") as f:
        json.dump({"cases": cases}, f, ensure_ascii=False)


# ---- the CRF decoder ----
#
#   /usr/bin/python3 -m tests.models.mmbert OUT_DIR crf
#
# writes OUT_DIR/crf.vez with the decoder "default" (5 labels, float32) and broken decoders
# ("half": float16 start scores; "affine": affine start scores; "nan": a NaN at transition index 7;
# "wide": transitions [5, 6]; "rank": start scores [1, 5]), and OUT_DIR/crf_cases.json: emissions,
# constraints and the best path and marginals found by enumerating every label path.

CRF_LABELS = 5


def crf_scores(seed=11):
    g = np.random.default_rng(seed)
    return (g.normal(0, 1, CRF_LABELS).astype(np.float32), g.normal(0, 1, (CRF_LABELS, CRF_LABELS)).astype(np.float32),
            g.normal(0, 1, CRF_LABELS).astype(np.float32))


def crf_enumerate(start, trans, end, emissions, allowed_starts, allowed_trans):
    """Best path and marginals over all L^T paths, in float64."""
    t_count, labels = emissions.shape
    s = np.where(allowed_starts, start.astype(np.float64), -np.inf)
    a = np.where(allowed_trans, trans.astype(np.float64), -np.inf)
    e = emissions.astype(np.float64)
    best, best_path = -np.inf, None
    weights = np.zeros((t_count, labels))
    paths = np.indices((labels,) * t_count).reshape(t_count, -1).T
    scores = s[paths[:, 0]] + e[0, paths[:, 0]] + end.astype(np.float64)[paths[:, -1]]
    for t in range(1, t_count):
        scores = scores + a[paths[:, t - 1], paths[:, t]] + e[t, paths[:, t]]
    best_path = paths[int(np.argmax(scores))]
    p = np.exp(scores - scores.max())
    p /= p.sum()
    for t in range(t_count):
        np.add.at(weights[t], paths[:, t], p)
    return best_path, weights


def write_crf(out):
    start, trans, end = crf_scores()
    w = Writer()
    for name, (st, tr, en) in {"default": (start, trans, end), "half": (start.astype(np.float16), trans, end),
                               "nan": (start, trans.copy(), end), "wide": (start, np.zeros((5, 6), np.float32), end),
                               "rank": (start.reshape(1, 5), trans, end)}.items():
        if name == "nan":
            tr.reshape(-1)[7] = np.nan
        w.dense_tensor("crf_decoders.%s.start_transitions" % name, st)
        w.dense_tensor("crf_decoders.%s.transitions" % name, tr)
        w.dense_tensor("crf_decoders.%s.end_transitions" % name, en)
    w.affine_tensor("crf_decoders.affine.start_transitions", 1, 32, 32, 8, np.zeros((1, 8), np.uint32),
                    np.ones((1, 1), np.float32), np.zeros((1, 1), np.float32))
    w.write(os.path.join(out, "crf.vez"))

    g = np.random.default_rng(12)
    # BIO-like constraints: labels 0 O, 1 B-X, 2 I-X, 3 B-Y, 4 I-Y; an I only after its B or I.
    bio_starts = np.array([1, 1, 0, 1, 0], np.uint8)
    bio = np.ones((5, 5), np.uint8)
    bio[[0, 3, 4], 2] = 0
    bio[[0, 1, 2], 4] = 0
    cases = []
    for tokens, constrained in [(1, False), (2, False), (4, False), (6, False), (1, True), (3, True), (6, True)]:
        emissions = (2 * g.normal(0, 1, (tokens, CRF_LABELS))).astype(np.float32)
        starts = bio_starts if constrained else np.ones(5, np.uint8)
        moves = bio if constrained else np.ones((5, 5), np.uint8)
        path, marginals = crf_enumerate(start, trans, end, emissions, starts.astype(bool), moves.astype(bool))
        cases.append({"emissions": emissions.reshape(-1).tolist(), "tokens": tokens,
                      "allowed_starts": starts.tolist() if constrained else [],
                      "allowed_transitions": moves.reshape(-1).tolist() if constrained else [],
                      "best_path": path.tolist(), "marginals": marginals.reshape(-1).tolist()})
    with open(os.path.join(out, "crf_cases.json"), "w") as f:
        json.dump({"cases": cases}, f)


# ---- the relation scorer ----
#
#   /usr/bin/python3 -m tests.models.mmbert OUT_DIR scorer
#
# writes OUT_DIR/scorer.vez: the blob "mmbert/config.json" with scorers under "bilinear_scorers"
# ("default": labels a, b, c with b symmetric, tensors under the default names; "renamed": no
# symmetric label, tensors named in "tensor_names"; "brain": bfloat16 weights with a NaN in the
# head; "half": a float16 bias; "nan": a NaN in a float32 tail; "affine": an affine head), the
# mentions "mentions" [4, 32] and the numpy scores "scores.default" and "scores.renamed" [4, 4, L].

SC_H, SC_P = 32, 8


def bilinear(x, head, tail, bias, tail_index, symmetric):
    x = x.astype(np.float64)
    out = []
    for i in range(head.shape[0]):
        hp = x @ head[i].astype(np.float64)
        tp = hp if i == symmetric else x @ tail[tail_index[i]].astype(np.float64)
        out.append(hp @ tp.T / np.sqrt(SC_P) + bias[i])
    return np.stack(out, -1)


def bfloat16(a):
    bits = np.ascontiguousarray(a, np.float32).view(np.uint32)
    return ("bfloat16", ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16))


def write_scorer(out):
    g = np.random.default_rng(21)
    w = Writer()
    x = g.normal(0, 1, (4, SC_H)).astype(np.float32)
    w.dense_tensor("mentions", x)
    head = g.normal(0, 0.3, (3, SC_H, SC_P)).astype(np.float32)
    tail = g.normal(0, 0.3, (3, SC_H, SC_P)).astype(np.float32)
    bias = g.normal(0, 1, 3).astype(np.float32)
    w.dense_tensor("bilinear.head_weight", head)
    w.dense_tensor("bilinear.tail_weight", tail[:2])
    w.dense_tensor("bilinear.bias", bias)
    w.dense_tensor("other.head", head)
    w.dense_tensor("other.tail", tail)
    w.dense_tensor("other.bias", bias)
    nan_head = head.copy()
    nan_head[0, 0, 3] = np.nan
    w.dense_tensor("brain.head", bfloat16(nan_head))
    w.dense_tensor("brain.tail", bfloat16(tail[:2]))
    w.dense_tensor("brain.bias", bfloat16(bias))
    w.dense_tensor("half.bias", bias.astype(np.float16))
    nan_tail = tail.copy()
    nan_tail[1, 2, 5] = np.nan
    w.dense_tensor("nan.tail", nan_tail)
    w.affine_tensor("affine.head", 1, 32, 32, 8, np.zeros((1, 8), np.uint32), np.ones((1, 1), np.float32),
                    np.zeros((1, 1), np.float32))
    base = {"labels": ["a", "b", "c"], "mention_hidden_size": SC_H, "projection_size": SC_P,
            "symmetric_label_id": 1, "tail_weight_index_by_label_id": {"0": 0, "2": 1}}
    full = dict(base, symmetric_label_id=-1, tail_weight_index_by_label_id={"0": 2, "1": 0, "2": 1})

    def named(entry, **names):
        return dict(entry, tensor_names=dict({"head_weight": "bilinear.head_weight",
                                              "tail_weight": "bilinear.tail_weight", "bias": "bilinear.bias"}, **names))
    scorers = {
        "default": base,
        "renamed": dict(full, tensor_names={"head_weight": "other.head", "tail_weight": "other.tail",
                                            "bias": "other.bias", "ignored": 3}),
        "brain": named(base, head_weight="brain.head", tail_weight="brain.tail", bias="brain.bias"),
        "half": named(base, bias="half.bias"),
        "nan": named(full, head_weight="other.head", tail_weight="nan.tail", bias="other.bias"),
        "affine": named(base, head_weight="affine.head"),
        "missing": named(base, tail_weight="nowhere"),
        "wide": named(base, bias="other.head"),
        "taller": dict(base, mention_hidden_size=33),
        # Entries the configuration reader refuses or reads in a particular way.
        "input_size": dict({k: v for k, v in base.items() if k != "mention_hidden_size"}, input_size=1024),
        "string_size": dict(base, mention_hidden_size="32", input_size=32),
        "both_sizes": dict(base, input_size=1024),
        "not_object": 3,
        "no_labels": dict(base, labels="a"),
        "label_kind": dict(base, labels=["a", 1]),
        "no_map": {k: v for k, v in base.items() if k != "tail_weight_index_by_label_id"},
        "map_value": dict(base, tail_weight_index_by_label_id={"0": "0", "2": 1}),
        "map_key": dict(base, tail_weight_index_by_label_id={"0": 0, "1x": 1}),
        "map_negative": dict(base, tail_weight_index_by_label_id={"-1": 0, "2": 1}),
        "map_word": dict(base, tail_weight_index_by_label_id={"0": 0, "two": 1}),
        "empty_labels": dict(base, labels=[], symmetric_label_id=-1, tail_weight_index_by_label_id={}),
        "zero_size": dict(base, mention_hidden_size=0),
        "zero_projection": dict(base, projection_size=0),
        "symmetric_high": dict(base, symmetric_label_id=3),
        "map_size": dict(base, tail_weight_index_by_label_id={"0": 0, "1": 1, "2": 2}),
        "map_repeat": dict(base, tail_weight_index_by_label_id={"0": 0, "2": 0}),
        "map_symmetric": dict(base, tail_weight_index_by_label_id={"0": 0, "1": 1}),
    }
    w.blobs["mmbert/config.json"] = json.dumps({"bilinear_scorers": scorers, "labels_elsewhere": 1})
    w.blobs["plain.json"] = json.dumps({"other": 1})
    w.dense_tensor("scores.default", bilinear(x, head, tail[:2], bias, {0: 0, 2: 1}, 1).astype(np.float32))
    w.dense_tensor("scores.renamed", bilinear(x, head, tail, bias, {0: 2, 1: 0, 2: 1}, -1).astype(np.float32))
    w.write(os.path.join(out, "scorer.vez"))


# ---- the full-size vocabulary ----
#
#   /usr/bin/python3 -m tests.models.mmbert OUT_DIR gemma PACKAGE_DIR
#
# rewraps the 262,144-token vocabulary and merges of the tokenizer package in PACKAGE_DIR into the
# one accepted shape (Metaspace pre-tokenizer, "<bos> A <eos>" template, merges as "left right"
# strings) as OUT_DIR/gemma_tokenizer.json, and writes OUT_DIR/gemma_cases.json with the encoder's
# ids, tokens and spans for mixed texts.

GEMMA_TEXTS = [
    "Hello  world,\tthis is a test of the emergency broadcast system.",
    "東京都の天気は晴れ。 北京欢迎你！ 안녕하세요 세계",
    "emoji 😀🎉👍🏽 and <start_of_turn>user\nhi<end_of_turn>\n",
    "rare ꙮ glyphs 𓀀 and Ünïcödé   spaces\r\n",
    "<bos><eos><pad> code: if (x != y) { return 0; }",
]


def write_gemma(out, package):
    with open(os.path.join(package, "models", "tokenizer.json"), encoding="utf-8") as f:
        doc = json.load(f)
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": META, "prepend_scheme": "always", "split": False,
                            "add_prefix_space": True}
    vocab = doc["model"]["vocab"]
    doc["post_processor"] = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "<eos>", "type_id": 0}}],
        "pair": [],
        "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ("<bos>", "<eos>")}}
    doc["model"]["merges"] = ["%s %s" % (a, b) for a, b in doc["model"]["merges"]]
    with open(os.path.join(out, "gemma_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    enc = Encoder(doc)
    cases = [dict(text=t, **enc.encode(t)) for t in GEMMA_TEXTS]
    with open(os.path.join(out, "gemma_cases.json"), "w", encoding="utf-8") as f:
        json.dump({"cases": cases}, f, ensure_ascii=False)


def main():
    out, what = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    if what == "tokenizer":
        write_tokenizer(out)
    elif what == "encoder":
        write_encoder(out)
    elif what == "crf":
        write_crf(out)
    elif what == "scorer":
        write_scorer(out)
    elif what == "gemma":
        write_gemma(out, sys.argv[3])
    elif what == "base":
        write_base(out)
    else:
        raise SystemExit("unknown fixture: " + what)



# ---- the encoder ----
#
#   /usr/bin/python3 -m tests.models.mmbert OUT_DIR encoder
#
# writes OUT_DIR/encoder.vez: a float32 multi-task model, its ModernBERT encoder (hidden 32, 4
# heads, 4 layers: full, sliding, sliding, full; local_attention 16) under the prefix "model.",
# a token head of 5 labels and the classification tasks b and a, its configuration blob, and for
# each case an input ("case.N.ids", "case.N.mask" as uint32 [B, L]) with the numpy output of the
# final norm ("case.N.out", float32 [B, L, 32]); case 0 also has the token logits and each task's
# probabilities. The reference is computed in float64 with a dense window bias at every length.
# broken_*.vez are the same model one change away from loading.

E, HEADS, INTER, LAYERS, VOCAB, LOCAL = 32, 4, 48, 4, 64, 16
ENC_EPS = 1e-5
PREFIX = "model."
ENCODER_CASES = [(2, 9, 3), (1, 1024, 0), (2, 1025, 40), (1, 1500, 0), (1, 2100, 5)]  # B, L, padding of row B-1


def encoder_config():
    return {"model_type": "modernbert", "vocab_size": VOCAB, "max_position_embeddings": 8192, "hidden_size": E,
            "intermediate_size": INTER, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
            "local_attention": LOCAL, "global_attn_every_n_layers": 3, "norm_eps": ENC_EPS,
            "global_rope_theta": 160000.0, "local_rope_theta": 10000.0, "pad_token_id": 0}


def encoder_weights(seed=59):
    g = np.random.default_rng(seed)
    w = {PREFIX + "embeddings.tok_embeddings.weight": g.normal(0, 1, (VOCAB, E)),
         PREFIX + "embeddings.norm.weight": 1 + 0.1 * g.normal(size=E),
         PREFIX + "final_norm.weight": 1 + 0.1 * g.normal(size=E)}
    for i in range(LAYERS):
        q = PREFIX + "layers.%d." % i
        if i > 0:
            w[q + "attn_norm.weight"] = 1 + 0.1 * g.normal(size=E)
        w[q + "attn.Wqkv.weight"] = g.normal(0, E ** -0.5, (3 * E, E))
        w[q + "attn.Wo.weight"] = g.normal(0, E ** -0.5, (E, E))
        w[q + "mlp_norm.weight"] = 1 + 0.1 * g.normal(size=E)
        w[q + "mlp.Wi.weight"] = g.normal(0, E ** -0.5, (2 * INTER, E))
        w[q + "mlp.Wo.weight"] = g.normal(0, INTER ** -0.5, (E, INTER))
    return {k: v.astype(np.float32) for k, v in w.items()}


def layer_norm(x, weight, eps=ENC_EPS):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1 + _erf(x / np.sqrt(2)))


def rotary(length, theta):
    d = E // HEADS
    inv = 1.0 / theta ** (np.arange(0, d, 2) / d)
    ang = np.arange(length)[:, None] * inv[None, :]
    ang = np.concatenate([ang, ang], -1)
    return np.cos(ang), np.sin(ang)


def rotate(x, cos, sin):
    half = x.shape[-1] // 2
    rot = np.concatenate([-x[..., half:], x[..., :half]], -1)
    return x * cos + rot * sin


def encoder_forward(w, ids, mask):
    """Float64 forward; every sliding layer uses the dense window at any length."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    b, n = ids.shape
    d = E // HEADS
    x = layer_norm(w[PREFIX + "embeddings.tok_embeddings.weight"][ids], w[PREFIX + "embeddings.norm.weight"])
    keep = mask.astype(bool)
    pos = np.arange(n)
    window = np.abs(pos[:, None] - pos[None, :]) <= LOCAL // 2
    for i in range(LAYERS):
        q = PREFIX + "layers.%d." % i
        sliding = i % 3 != 0
        cos, sin = rotary(n, 10000.0 if sliding else 160000.0)
        allowed = keep[:, None, None, :] & (window[None, None] if sliding else True)
        h = layer_norm(x, w[q + "attn_norm.weight"]) if i > 0 else x
        qkv = (h @ w[q + "attn.Wqkv.weight"].T).reshape(b, n, 3, HEADS, d).transpose(2, 0, 3, 1, 4)
        qq, kk, vv = rotate(qkv[0], cos, sin), rotate(qkv[1], cos, sin), qkv[2]
        scores = qq @ kk.transpose(0, 1, 3, 2) / np.sqrt(d)
        scores = np.where(allowed, scores, -1e9)  # finite: a padding row with no key stays finite
        scores = scores - scores.max(-1, keepdims=True)
        p = np.exp(scores)
        p /= p.sum(-1, keepdims=True)
        att = (p @ vv).transpose(0, 2, 1, 3).reshape(b, n, E)
        x = x + att @ w[q + "attn.Wo.weight"].T
        hh = layer_norm(x, w[q + "mlp_norm.weight"]) @ w[q + "mlp.Wi.weight"].T
        x = x + (gelu(hh[..., :INTER]) * hh[..., INTER:]) @ w[q + "mlp.Wo.weight"].T
    return layer_norm(x, w[PREFIX + "final_norm.weight"])


MODEL_LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC"]
MODEL_TASKS = {"b": ["x", "y", "z"], "a": ["p", "q"]}


def model_config(**changes):
    config = dict(encoder_config(), classification_pooling="bos_first_token",
                  classification_head="modernbert_prediction_head",
                  id2label={str(i): label for i, label in enumerate(MODEL_LABELS)}, num_labels=len(MODEL_LABELS),
                  cls_tasks=MODEL_TASKS,
                  tensor_names={"encoder_prefix": PREFIX, "token_head": {"weight": "head.weight", "bias": "head.bias"},
                                "classification_heads_prefix": "heads.",
                                "classification_prediction_head_prefix": "head.pred.",
                                "crf_decoder": {"name": "default", "start_transitions": "s", "transitions": "t",
                                                "end_transitions": "e"}})
    config.update(changes)
    return config


def head_weights(seed=60):
    g = np.random.default_rng(seed)
    w = {"head.weight": g.normal(0, E ** -0.5, (len(MODEL_LABELS), E)), "head.bias": g.normal(0, 0.1, len(MODEL_LABELS)),
         "head.pred.dense.weight": g.normal(0, E ** -0.5, (E, E)), "head.pred.norm.weight": 1 + 0.1 * g.normal(size=E)}
    for name, labels in MODEL_TASKS.items():
        w["heads.%s.weight" % name] = g.normal(0, E ** -0.5, (len(labels), E))
        w["heads.%s.bias" % name] = g.normal(0, 0.1, len(labels))
    return {k: v.astype(np.float32) for k, v in w.items()}


def heads_forward(w, hidden):
    w = {k: v.astype(np.float64) for k, v in w.items()}
    logits = hidden @ w["head.weight"].T + w["head.bias"]
    pooled = layer_norm(gelu(hidden[:, 0] @ w["head.pred.dense.weight"].T), w["head.pred.norm.weight"])
    tasks = {name: 1 / (1 + np.exp(-(pooled @ w["heads.%s.weight" % name].T + w["heads.%s.bias" % name])))
             for name in MODEL_TASKS}
    return logits, tasks


def write_model_file(path, weights, config, extra=None):
    writer = Writer()
    for name, value in weights.items():
        writer.dense_tensor(name, value)
    for name, value in (extra or {}).items():
        writer.dense_tensor(name, value)
    if config is not None:
        writer.blobs["mmbert/config.json"] = json.dumps(config)
    writer.write(path)


def write_encoder(out):
    weights = dict(encoder_weights(), **head_weights())
    g = np.random.default_rng(7)
    extra = {}
    for index, (b, n, pad) in enumerate(ENCODER_CASES):
        ids = g.integers(1, VOCAB, (b, n))
        mask = np.ones((b, n), dtype=np.int64)
        if pad:
            mask[-1, n - pad:] = 0
            ids[-1, n - pad:] = 0
        extra["case.%d.ids" % index] = ids.astype(np.uint32)
        extra["case.%d.mask" % index] = mask.astype(np.uint32)
        hidden = encoder_forward(weights, ids, mask)
        extra["case.%d.out" % index] = hidden.astype(np.float32)
        if index == 0:
            logits, tasks = heads_forward(weights, hidden)
            extra["case.0.token_logits"] = logits.astype(np.float32)
            for name, probs in tasks.items():
                extra["case.0.task.%s" % name] = probs.astype(np.float32)
    write_model_file(os.path.join(out, "encoder.vez"), weights, model_config(), extra)

    # Files the loader refuses, each one change away from the model above.
    def without(*names):
        return {k: v for k, v in weights.items() if k not in names}
    transposed = dict(weights)
    transposed[PREFIX + "layers.0.attn.Wqkv.weight"] = np.ascontiguousarray(weights[PREFIX + "layers.0.attn.Wqkv.weight"].T)
    short_norm = dict(weights)
    short_norm[PREFIX + "layers.1.attn_norm.weight"] = weights[PREFIX + "layers.1.attn_norm.weight"][:31]
    broken = {
        "no_config": (weights, None),
        "no_embedding": (without(PREFIX + "embeddings.tok_embeddings.weight"), model_config()),
        "short_vocab": (weights, model_config(vocab_size=VOCAB - 1)),
        "no_head": (without("head.weight", "head.bias"), model_config()),
        "transposed_wqkv": (transposed, model_config()),
        "short_norm": (short_norm, model_config()),
        "norm_bias": (weights, model_config(norm_bias=True)),
        "classifier_bias": (weights, model_config(classifier_bias=True)),
        "no_wi": (without(PREFIX + "layers.2.mlp.Wi.weight"), model_config()),
        "zero_eps": (weights, model_config(norm_eps=0)),
        "layer_type": (weights, model_config(layer_types=["full_attention", "Sliding_attention", "sliding_attention",
                                                          "full_attention"])),
        "four_labels": (weights, model_config(id2label={str(i): l for i, l in enumerate(MODEL_LABELS[:4])},
                                              num_labels=4)),
        "no_task_bias": (without("heads.b.bias"), model_config()),
    }
    for name, (w, config) in broken.items():
        write_model_file(os.path.join(out, "broken_%s.vez" % name), w, config)

    # The same model with the embedding table and every matrix whose width allows groups of 32
    # affine-quantised (float16 scales and biases; the 48-wide MLP outputs stay dense), checked on
    # cases 0 and 2 against numpy over the dequantised weights.
    for bits in (4, 8):
        writer = Writer()
        dequantised = dict(weights)
        for name, value in weights.items():
            if value.ndim == 2 and value.shape[1] % 32 == 0:
                packed, scales, biases, back = affine_quantize(value, bits, 32)
                writer.affine_tensor(name, value.shape[0], value.shape[1], 32, bits, packed, scales, biases)
                dequantised[name] = back
            else:
                writer.dense_tensor(name, value)
        for index in (0, 2):
            ids = extra["case.%d.ids" % index].astype(np.int64)
            mask = extra["case.%d.mask" % index].astype(np.int64)
            writer.dense_tensor("case.%d.ids" % index, extra["case.%d.ids" % index])
            writer.dense_tensor("case.%d.mask" % index, extra["case.%d.mask" % index])
            writer.dense_tensor("case.%d.out" % index, encoder_forward(dequantised, ids, mask).astype(np.float32))
        writer.blobs["mmbert/config.json"] = json.dumps(model_config())
        writer.write(os.path.join(out, "affine%d.vez" % bits))


def affine_quantize(w, bits, group):
    """Packs w [rows, cols] as the affine format: per group, w ≈ scale · q + bias with q in
    [0, 2^bits), q packed from the low bits of little-endian uint32 words."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // group, group).astype(np.float64)
    lo, hi = g.min(-1), g.max(-1)
    scales = ((hi - lo) / (2 ** bits - 1)).astype(np.float16)
    biases = lo.astype(np.float16)
    s64, b64 = scales.astype(np.float64)[..., None], biases.astype(np.float64)[..., None]
    q = np.clip(np.round((g - b64) / s64), 0, 2 ** bits - 1).astype(np.uint64)
    back = (s64 * q + b64).reshape(rows, cols).astype(np.float32)
    per_word = 32 // bits
    q = q.reshape(rows, cols // per_word, per_word)
    packed = np.zeros((rows, cols // per_word), np.uint64)
    for k in range(per_word):
        packed |= q[..., k] << np.uint64(k * bits)
    return packed.astype(np.uint32), scales, biases, back


# ---- the base shape, for the benchmark ----
#
#   /usr/bin/python3 -m tests.models.mmbert OUT_DIR base
#
# writes OUT_DIR/base.vez: the multi-task model at the base shape (22 layers, hidden 768, 12 heads,
# intermediate 1152, vocabulary cut to 32,768, local_attention 128) with random bfloat16 weights
# and the tiny model's heads widened to 768. Timing only: there is no reference output.

BASE = dict(hidden=768, heads=12, inter=1152, layers=22, vocab=32768, local=128)


def write_base(out):
    e, inter = BASE["hidden"], BASE["inter"]
    g = np.random.default_rng(768)
    writer = Writer()

    def put(name, shape, scale, offset=0.0):
        writer.dense_tensor(name, bfloat16(offset + scale * g.standard_normal(shape, dtype=np.float32)))

    put(PREFIX + "embeddings.tok_embeddings.weight", (BASE["vocab"], e), 1.0)
    put(PREFIX + "embeddings.norm.weight", (e,), 0.1, 1.0)
    put(PREFIX + "final_norm.weight", (e,), 0.1, 1.0)
    for i in range(BASE["layers"]):
        q = PREFIX + "layers.%d." % i
        if i > 0:
            put(q + "attn_norm.weight", (e,), 0.1, 1.0)
        put(q + "attn.Wqkv.weight", (3 * e, e), e ** -0.5)
        put(q + "attn.Wo.weight", (e, e), e ** -0.5)
        put(q + "mlp_norm.weight", (e,), 0.1, 1.0)
        put(q + "mlp.Wi.weight", (2 * inter, e), e ** -0.5)
        put(q + "mlp.Wo.weight", (e, inter), inter ** -0.5)
    put("head.weight", (len(MODEL_LABELS), e), e ** -0.5)
    put("head.bias", (len(MODEL_LABELS),), 0.1)
    put("head.pred.dense.weight", (e, e), e ** -0.5)
    put("head.pred.norm.weight", (e,), 0.1, 1.0)
    for name, labels in MODEL_TASKS.items():
        put("heads.%s.weight" % name, (len(labels), e), e ** -0.5)
        put("heads.%s.bias" % name, (len(labels),), 0.1)
    config = model_config(vocab_size=BASE["vocab"], hidden_size=e, intermediate_size=inter,
                          num_hidden_layers=BASE["layers"], num_attention_heads=BASE["heads"],
                          local_attention=BASE["local"])
    writer.blobs["mmbert/config.json"] = json.dumps(config)
    writer.write(os.path.join(out, "base.vez"))


if __name__ == "__main__":
    main()
