"""Task adapters of the text backbone: GDN-state (initial recurrent states) and RudevEZU
(per-layer embeddings) revisions in both their forms, crafted broken revisions, and numpy
references of what the adapters compute.

    /usr/bin/python3 tests/models/task_adapters.py OUT_DIR

writes under OUT_DIR:

gdn/revision/ (a revision folder: adapter_config.json, sites.json, manifest.json, index.json,
tensors.bin) and gdn/revision.vez with the same revision: sites at layers 1 and 3 of the
linear-attention decoder of linear_attention.py (Hv 4, Dk 32, Dv 32), site 0 stored float32 and
site 1 bfloat16, and in the folder an unused index entry after a gap. gdn/refs.safetensors: every
site tensor as float32 (bfloat16 widened), the decoder layer's weights are gdn/decoder.safetensors
and for x [1, 9, HIDDEN] started from site 0's state the layer's output and recurrent_state.

ple/<kind>/revision/ and ple/<kind>/revision.vez for the kinds "gated_norm" (gated, SiLU, branch
norms, float32), "gated_plain" (no fusion_mode key, GELU, no norms, every tensor bfloat16) and
"direct" (direct fusion, float32), each with refs.safetensors holding every tensor as float32 and,
for every input case, the hidden state after each site layer once the site's residual is added
("<case>.out.<layer>"). The inputs are in ple/inputs.safetensors: for each case "<case>.x" (the
input embeddings), "<case>.hidden.<layer>" (the hidden state after each decoder layer),
"<case>.ids" and "<case>.mask" where the case has them (mask as uint8). Cases: "ids" (token ids,
[2, 5]), "tokens" (ids of a [7, H] forward), "mixed" (ids and a mask; the ids at multimodal
positions are out of range, as they must never be read), "mask" (every position multimodal,
no ids) and "none" (no inputs).

bad/cases.json: a list of {"path", "message"} for crafted revisions under bad/, each refused
with exactly that message ("{root}" stands for OUT_DIR).
"""
import copy
import json
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vez", "weights", "testdata"))
sys.path.insert(0, HERE)
import linear_attention as la  # noqa: E402
import model_files as mf  # noqa: E402
import vez_file  # noqa: E402

F32 = "float32"
BF16 = "bfloat16"


def f32(a):
    # np.ascontiguousarray would make a scalar one-dimensional.
    return np.array(a, dtype=np.float32, order="C")


def bf16_round(a):
    """float32 values exactly representable in bfloat16 (nearest even), and their bits."""
    bits = mf.bf16_bits(f32(a))
    return (bits.astype(np.uint32) << 16).view(np.float32).reshape(np.shape(a)), bits.reshape(np.shape(a))


class Tensor:
    """A revision tensor: float32 values and how they are stored."""

    def __init__(self, values, dtype=F32):
        self.dtype = dtype
        if dtype == BF16:
            self.values, self.bits = bf16_round(values)
        else:
            self.values = f32(values)

    def raw(self):
        return (self.bits if self.dtype == BF16 else self.values).astype("<u2" if self.dtype == BF16 else "<f4").tobytes()

    def vez(self):
        return ("bfloat16", self.bits) if self.dtype == BF16 else self.values


def write_folder(path, config, sites, manifest, tensors, extra=None, gap=8):
    """tensors: name -> Tensor, laid out in tensors.bin with `gap` bytes between them; extra: raw
    index entries added as they are."""
    os.makedirs(path, exist_ok=True)
    data = bytearray()
    entries = {}
    for name, t in tensors.items():
        data += b"\xab" * gap
        raw = t.raw()
        entries[name] = {"dtype": t.dtype, "shape": list(t.values.shape), "offset": len(data), "nbytes": len(raw)}
        data += raw
    data += b"\xcd" * 16
    for name, entry in (extra or {}).items():
        entries[name] = entry
    index = {"format": "rudevezu-tensors", "format_version": 1, "tensors": entries}
    files = {"adapter_config.json": config, "sites.json": sites, "manifest.json": manifest, "index.json": index}
    for name, value in files.items():
        with open(os.path.join(path, name), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
    with open(os.path.join(path, "tensors.bin"), "wb") as f:
        f.write(bytes(data))


def write_vez(path, prefix, config, sites, manifest, tensors):
    w = vez_file.Writer()
    for name, t in tensors.items():
        w.dense_tensor(name, t.vez() if isinstance(t, Tensor) else t)
    for name, value in (("adapter_config.json", config), ("sites.json", sites), ("manifest.json", manifest)):
        if value is not None:
            w.blobs[prefix + "/" + name] = value if isinstance(value, str) else json.dumps(value)
    w.write(path)


def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


# ---- GDN-state ----

GDN_LAYERS = (1, 3)


def gdn_revision():
    g = np.random.default_rng(500)
    config = {"adapter_name": "tiny-gdn", "parameter_dtype": "bfloat16", "selected_layers": "1,3", "enabled": True}
    sites = [{"name": "layer.%d.linear_attn.recurrent_state" % l, "layer_index": l, "num_value_heads": la.HV,
              "key_head_dim": la.DK, "value_head_dim": la.DV} for l in GDN_LAYERS]
    manifest = {"format": "rudevezu-gdn-state", "format_version": 1, "adapter_name": "tiny-gdn", "site_count": 2}
    tensors = {"states.%d.recurrent_state" % i: Tensor(g.normal(0, 0.5, (la.HV, la.DK, la.DV)), dtype)
               for i, dtype in enumerate((F32, BF16))}
    return config, sites, manifest, tensors


def write_gdn(out):
    config, sites, manifest, tensors = gdn_revision()
    extra_offset = sum(8 + len(t.raw()) for t in tensors.values()) + 8
    write_folder(os.path.join(out, "revision"), config, sites, manifest, tensors,
                 extra={"unused.extra": {"dtype": F32, "shape": [2], "offset": extra_offset, "nbytes": 8}})
    write_vez(os.path.join(out, "revision.vez"), "gdn_state", config, sites, manifest, tensors)
    w = la.decoder_weights(300)
    mf.write_safetensors(os.path.join(out, "decoder.safetensors"), w)
    x = f32(np.random.default_rng(501).normal(0, 1, (9, la.HIDDEN)))
    stored = tensors["states.0.recurrent_state"].values.astype(np.float64)
    r = la.decoder_reference(w, x, np.transpose(stored, (0, 2, 1))[None])
    refs = {name: t.values for name, t in tensors.items()}
    refs.update({"x": x[None], "output": f32(r["output"][None]), "recurrent_state": f32(r["recurrent_state"][None])})
    mf.write_safetensors(os.path.join(out, "refs.safetensors"), refs)


# ---- RudevEZU ----

V, H, L, P, R = 40, 32, 6, 8, 4
SITE_NAMES = ["layer.1.block", "layer.03.block", "layer.4.block"]
SITE_LAYERS = [1, 3, 4]
S = len(SITE_NAMES)
EPS = 1e-5
KINDS = {
    # kind: (fusion, activation, use_rms_norm, dtype)
    "gated_norm": ("gated", "silu", True, F32),
    "gated_plain": (None, "gelu", False, BF16),
    "direct": ("direct", "none", False, F32),
}


def ple_revision(kind):
    fusion, activation, use_norm, dtype = KINDS[kind]
    g = np.random.default_rng(600 + list(KINDS).index(kind))
    config = {"adapter_name": "tiny-" + kind, "vocab_size": V, "hidden_size": H, "num_hidden_layers": L,
              "ple_dim": P, "factor_rank": R, "storage_mode": "factorized", "granularity": "block",
              "activation": activation, "use_rms_norm": use_norm, "rms_norm_eps": EPS}
    if fusion is not None:
        config["fusion_mode"] = fusion
    manifest = {"format": "rudevezu", "format_version": 1, "site_count": S, "storage_mode": "factorized"}
    t = {}

    def add(name, values):
        t[name] = Tensor(values, dtype)

    add("input_router.bank.token_factors.weight", g.normal(0, 1, (V, R)))
    add("input_router.bank.site_factors", g.normal(0, 0.5, (S, R, P)))
    add("input_router.context_projection.weight", g.normal(0, 0.3, (S * P, H)))
    add("input_router.context_norm.weight", 1 + g.normal(0, 0.1, P))
    if fusion == "direct":
        add("direct_projector.output.weight", g.normal(0, 0.3, (S, H, P)))
        add("direct_projector.norm.weight", 1 + g.normal(0, 0.1, (S, H)))
        for i in range(S):
            add("direct_scales.%d" % i, np.array(0.1 + 0.2 * i))
    else:
        for i in range(S):
            add("branches.%d.gate.weight" % i, g.normal(0, 0.3, (P, H)))
            add("branches.%d.output.weight" % i, g.normal(0, 0.3, (H, P)))
            if use_norm:
                add("branches.%d.norm.weight" % i, 1 + g.normal(0, 0.1, H))
            add("branches.%d.residual_scale" % i, np.array(0.25 + 0.1 * i))
    return config, list(SITE_NAMES), manifest, t


def ple_inputs():
    g = np.random.default_rng(700)
    cases = {}
    for name, prefix in (("ids", (2, 5)), ("tokens", (7,)), ("mixed", (2, 5)), ("mask", (2, 5)), ("none", (3,))):
        c = {"x": f32(g.normal(0, 1, prefix + (H,)))}
        for layer in range(L):
            c["hidden.%d" % layer] = f32(g.normal(0, 1, prefix + (H,)))
        if name in ("ids", "tokens", "mixed"):
            c["ids"] = g.integers(0, V, prefix).astype(np.int64)
        if name == "mixed":
            mask = np.zeros(prefix, dtype=np.uint8)
            mask[0, 1] = mask[0, 2] = mask[1, 4] = 1
            c["mask"] = mask
            c["ids"][0, 1], c["ids"][0, 2], c["ids"][1, 4] = -3, V + 2, V
        if name == "mask":
            c["mask"] = np.ones(prefix, dtype=np.uint8)
        cases[name] = c
    return cases


def site_signals(config, t, c):
    """[prefix, S, P] fused site signals in float64."""
    d = lambda name: t[name].values.astype(np.float64)  # noqa: E731
    x = c["x"].astype(np.float64)
    prefix = x.shape[:-1]
    ctx = (x @ d("input_router.context_projection.weight").T) * np.float32(1 / np.sqrt(H))
    ctx = rms(ctx.reshape(prefix + (S, P)), d("input_router.context_norm.weight"), EPS)
    # Text positions take the mix; multimodal ones, and every position of a forward without ids,
    # keep the pure context signal.
    text = np.ones(prefix) if "ids" in c else np.zeros(prefix)
    if "mask" in c:
        text = text * (1.0 - c["mask"])
    ids = np.where(text > 0, c.get("ids", np.zeros(prefix, np.int64)), 0)
    rows = d("input_router.bank.token_factors.weight")[ids]
    tok = np.einsum("...r,srp->...sp", rows, d("input_router.bank.site_factors"))
    mixed = (ctx + tok) * np.float32(0.70710677)
    blend = text[..., None, None]
    return ctx + blend * (mixed - ctx)


def gelu(x):
    from math import erf
    return x * (1 + np.vectorize(erf)(x / np.sqrt(2))) / 2


def site_outputs(kind, config, t, c):
    fusion, activation, use_norm, _ = KINDS[kind]
    d = lambda name: t[name].values.astype(np.float64)  # noqa: E731
    sig = site_signals(config, t, c)
    out = {}
    for i, layer in enumerate(SITE_LAYERS):
        hidden = c["hidden.%d" % layer].astype(np.float64)
        if fusion == "direct":
            y = np.einsum("...p,hp->...h", sig[..., i, :], d("direct_projector.output.weight")[i])
            z = rms(y, d("direct_projector.norm.weight")[i], EPS) * d("direct_scales.%d" % i)
            out[layer] = hidden + z
            continue
        gate = hidden @ d("branches.%d.gate.weight" % i).T
        gate = la.silu(gate) if activation == "silu" else gelu(gate)
        o = (gate * sig[..., i, :]) @ d("branches.%d.output.weight" % i).T
        if use_norm:
            o = rms(o, d("branches.%d.norm.weight" % i), EPS)
        out[layer] = hidden + d("branches.%d.residual_scale" % i) * o
    return out


def write_ple(out):
    cases = ple_inputs()
    inputs = {}
    for name, c in cases.items():
        for key, value in c.items():
            inputs[name + "." + key] = value
    mf.write_safetensors(os.path.join(out, "inputs.safetensors"), inputs)
    for kind in KINDS:
        config, sites, manifest, t = ple_revision(kind)
        folder = os.path.join(out, kind)
        extra_offset = sum(8 + len(x.raw()) for x in t.values()) + 4
        write_folder(os.path.join(folder, "revision"), config, sites, manifest, t,
                     extra={"unused.extra": {"dtype": BF16, "shape": [3], "offset": extra_offset, "nbytes": 6}})
        write_vez(os.path.join(folder, "revision.vez"), "rudevezu", config, sites,
                  {"format": "rudevezu", "site_count": S}, t)
        refs = {name: x.values for name, x in t.items()}
        for name, c in cases.items():
            for layer, value in site_outputs(kind, config, t, c).items():
                refs["%s.out.%d" % (name, layer)] = f32(value)
        mf.write_safetensors(os.path.join(folder, "refs.safetensors"), refs)


# ---- crafted revisions ----

def write_bad(out):
    cases = []

    def crafted_folder(kind, revision, name, message, edit=None, extra=None, index_edit=None):
        """A revision folder bad/<kind>/<name> from revision() changed by edit(parts) and, once
        written, index_edit(index text); its load must fail with message."""
        config, sites, manifest, tensors = revision()
        parts = {"config": config, "sites": sites, "manifest": manifest, "tensors": tensors}
        if edit:
            edit(parts)
        path = os.path.join(out, kind, name)
        write_folder(path, parts["config"], parts["sites"], parts["manifest"], parts["tensors"], extra=extra)
        if index_edit:
            with open(os.path.join(path, "index.json")) as f:
                text = f.read()
            with open(os.path.join(path, "index.json"), "w") as f:
                f.write(index_edit(text))
        where = "bad/%s/%s" % (kind, name)
        cases.append({"path": where, "message": message.replace("{path}", "{root}/" + where)})

    def gdn_folder(name, message, edit=None, extra=None, index_edit=None):
        crafted_folder("gdn", gdn_revision, name, message, edit, extra, index_edit)

    def put(part, key, value):
        def edit(p):
            p[part][key] = value
        return edit

    def site(i, key, value):
        def edit(p):
            p["sites"][i][key] = value
        return edit

    gdn_folder("disabled", "Cannot load a disabled GDN-state revision", put("config", "enabled", False))
    gdn_folder("enabled_text", "GDN-state JSON member enabled must be boolean", put("config", "enabled", "true"))
    gdn_folder("empty_name", "GDN-state adapter_name must not be empty", put("config", "adapter_name", ""))
    gdn_folder("param_dtype", "Unsupported GDN-state parameter_dtype: float16", put("config", "parameter_dtype", "float16"))
    gdn_folder("no_selected", "GDN-state JSON is missing selected_layers in {path}/adapter_config.json",
               lambda p: p["config"].pop("selected_layers"))
    gdn_folder("leading_zero", "GDN-state site name/layer mismatch: layer.03.linear_attn.recurrent_state",
               site(1, "name", "layer.03.linear_attn.recurrent_state"))

    def reorder(p):
        p["sites"][0]["layer_index"], p["sites"][1]["layer_index"] = 5, 3
        p["sites"][0]["name"] = "layer.5.linear_attn.recurrent_state"
    gdn_folder("order", "GDN-state sites.json must follow strict decoder execution order", reorder)

    def duplicate(p):
        p["sites"][0] = copy.deepcopy(p["sites"][1])
    gdn_folder("duplicate", "GDN-state sites.json contains a duplicate site", duplicate)
    gdn_folder("layer_float", "GDN-state JSON member layer_index must be a non-negative integer",
               site(0, "layer_index", 1.0))
    gdn_folder("heads_zero", "GDN-state JSON member num_value_heads must be a positive integer",
               site(0, "num_value_heads", 0))
    gdn_folder("sites_empty", "GDN-state sites.json must be a non-empty array", lambda p: p.update(sites=[]))
    gdn_folder("manifest_format", "Unsupported GDN-state manifest format", put("manifest", "format", "rudevezu"))
    gdn_folder("manifest_version", "Unsupported GDN-state manifest version", put("manifest", "format_version", 2))
    gdn_folder("manifest_name", "GDN-state manifest/config adapter name mismatch", put("manifest", "adapter_name", "x"))
    gdn_folder("manifest_count", "GDN-state manifest site_count does not match sites", put("manifest", "site_count", 3))
    gdn_folder("index_version", "Unsupported GDN-state tensor index version",
               index_edit=lambda s: s.replace('"format_version": 1', '"format_version": 1.0'))
    gdn_folder("index_format", "Unsupported GDN-state tensor index format",
               index_edit=lambda s: s.replace('"rudevezu-tensors"', '"rudevezu-tensor"'))
    gdn_folder("dtype", "GDN-state tensor states.0.recurrent_state has unsupported dtype float16",
               index_edit=lambda s: s.replace('"float32"', '"float16"', 1))
    gdn_folder("overlap", "GDN-state tensor byte ranges overlap",
               extra={"unused.extra": {"dtype": F32, "shape": [2], "offset": 12, "nbytes": 8}})
    gdn_folder("past_end", "GDN-state tensor byte range/shape mismatch: unused.extra",
               extra={"unused.extra": {"dtype": F32, "shape": [2], "offset": 1 << 40, "nbytes": 8}})
    gdn_folder("nbytes_float", "GDN-state tensor has an invalid byte range: unused.extra",
               index_edit=lambda s: s[:s.rindex("}}")] + ', "unused.extra": {"dtype": "float32", "shape": [4], '
               '"offset": 0, "nbytes": 16.0}}}')
    gdn_folder("shape_text", "GDN-state tensor has an invalid shape: unused.extra",
               extra={"unused.extra": {"dtype": F32, "shape": [-2], "offset": 0, "nbytes": 8}})

    def transposed(p):
        t = p["tensors"]["states.1.recurrent_state"]
        t.values, t.bits = t.values.reshape(la.HV, la.DV * 2, la.DK // 2), t.bits.reshape(la.HV, la.DV * 2, la.DK // 2)
    gdn_folder("shape", "GDN-state tensor shape mismatch: states.1.recurrent_state", transposed)
    gdn_folder("missing_tensor", "GDN-state revision is missing tensor: states.1.recurrent_state",
               lambda p: p["tensors"].pop("states.1.recurrent_state"))
    gdn_folder("bad_json", "Unexpected trailing JSON content",
               index_edit=lambda s: s + "}")
    gdn_folder("not_object", "Expected JSON object in GDN-state file: {path}/index.json",
               index_edit=lambda s: s[:s.rindex("}}")] + ', "unused.extra": [1]}}')
    gdn_folder("missing_manifest", "Cannot stat GDN-state file {path}/manifest.json: No such file or directory")
    os.remove(os.path.join(out, "gdn", "missing_manifest", "manifest.json"))

    def crafted_vez(kind, revision, blob_prefix, name, message, edit):
        """A .vez bad/<kind>/<name>.vez from revision() changed by edit(parts)."""
        config, sites, manifest, tensors = revision()
        parts = {"config": config, "sites": sites, "manifest": manifest, "tensors": dict(tensors)}
        edit(parts)
        where = "bad/%s/%s.vez" % (kind, name)
        write_vez(os.path.join(out, kind, name + ".vez"), blob_prefix, parts["config"], parts["sites"],
                  parts["manifest"], parts["tensors"])
        cases.append({"path": where, "message": message.replace("{path}", "{root}/" + where)})

    def gdn_vez(name, message, edit):
        crafted_vez("gdn", gdn_revision, "gdn_state", name, message, edit)

    gdn_vez("no_manifest", "GDN-state VEZ is missing adapter_config/sites/manifest text blobs: {path}",
            lambda p: p.update(manifest=None))
    gdn_vez("no_tensor", "GDN-state VEZ is missing dense tensor: states.1.recurrent_state",
            lambda p: p["tensors"].pop("states.1.recurrent_state"))
    gdn_vez("half", "GDN-state VEZ tensor has unsupported dtype: states.0.recurrent_state",
            lambda p: p["tensors"].update({"states.0.recurrent_state": np.zeros((la.HV, la.DK, la.DV), np.float16)}))
    gdn_vez("shape", "GDN-state tensor shape mismatch: states.0.recurrent_state",
            lambda p: p["tensors"].update({"states.0.recurrent_state": np.zeros((la.HV, la.DV, la.DK + 1), np.float32)}))
    gdn_vez("disabled", "Cannot load a disabled GDN-state revision", put("config", "enabled", False))
    gdn_vez("count", "GDN-state manifest site_count does not match sites", put("manifest", "site_count", 1))

    def ple_folder(name, message, edit=None, extra=None, index_edit=None):
        crafted_folder("ple", lambda: ple_revision("gated_norm"), name, message, edit, extra, index_edit)

    def sites_are(names):
        def edit(p):
            p["sites"] = names
            p["manifest"]["site_count"] = len(names)
        return edit

    ple_folder("direct_silu", "Direct RudevEZU requires activation=none", put("config", "fusion_mode", "direct"))
    ple_folder("eps_zero", "RudevEZU JSON member rms_norm_eps must be positive and finite", put("config", "rms_norm_eps", 0))
    ple_folder("eps_negative", "RudevEZU JSON member rms_norm_eps must be positive and finite",
               put("config", "rms_norm_eps", -1e-5))
    ple_folder("eps_text", "RudevEZU JSON member rms_norm_eps must be positive and finite",
               put("config", "rms_norm_eps", "1e-5"))
    ple_folder("norm_text", "RudevEZU JSON member use_rms_norm must be boolean", put("config", "use_rms_norm", 1))
    ple_folder("storage", "RudevEZU inference currently supports storage_mode=factorized, got dense",
               put("config", "storage_mode", "dense"))
    ple_folder("granularity", "Qwen3.5 RudevEZU inference currently supports granularity=block, got layer",
               put("config", "granularity", "layer"))
    ple_folder("activation", "Unsupported RudevEZU activation: relu", put("config", "activation", "relu"))
    ple_folder("fusion", "Unsupported RudevEZU fusion_mode: mixed", put("config", "fusion_mode", "mixed"))
    ple_folder("vocab_float", "RudevEZU JSON member vocab_size must be a positive integer",
               put("config", "vocab_size", 40.0))
    ple_folder("site_suffix", "Unsupported RudevEZU site layer.1.mlp; Qwen3.5 inference currently requires "
               "layer.<index>.block", sites_are(["layer.1.mlp", "layer.3.block", "layer.4.block"]))
    ple_folder("site_digits", "Invalid RudevEZU block site name: layer.x.block",
               sites_are(["layer.x.block", "layer.3.block", "layer.4.block"]))
    ple_folder("site_short", "Invalid RudevEZU block site name: layer.block",
               sites_are(["layer.block", "layer.3.block", "layer.4.block"]))
    ple_folder("site_depth", "RudevEZU site layer index is outside model depth: layer.6.block",
               sites_are(["layer.1.block", "layer.3.block", "layer.6.block"]))
    ple_folder("site_huge", "RudevEZU site layer index is outside model depth: layer.99999999999999999999.block",
               sites_are(["layer.1.block", "layer.3.block", "layer.99999999999999999999.block"]))
    ple_folder("site_duplicate", "RudevEZU sites.json contains a duplicate site",
               sites_are(["layer.1.block", "layer.01.block", "layer.4.block"]))
    ple_folder("site_order", "RudevEZU sites.json must follow strict decoder execution order",
               sites_are(["layer.3.block", "layer.1.block", "layer.4.block"]))
    ple_folder("site_number", "RudevEZU sites.json values must be strings", sites_are([1, "layer.3.block", "layer.4.block"]))
    ple_folder("manifest_format", "Unsupported RudevEZU adapter manifest format", put("manifest", "format", "rudevezu-gdn-state"))
    ple_folder("manifest_version", "Unsupported RudevEZU adapter manifest version", put("manifest", "format_version", 1.0))
    ple_folder("manifest_count", "RudevEZU manifest site_count does not match sites.json", put("manifest", "site_count", 2))
    ple_folder("manifest_storage", "RudevEZU manifest/config storage mode mismatch",
               put("manifest", "storage_mode", "dense"))
    ple_folder("index_version", "Unsupported RudevEZU tensor index format_version",
               index_edit=lambda s: s.replace('"format_version": 1', '"format_version": 2'))
    ple_folder("overlap", "RudevEZU tensor byte ranges overlap: unused.a and unused.b",
               extra={"unused.b": {"dtype": F32, "shape": [1], "offset": 4, "nbytes": 4},
                      "unused.a": {"dtype": F32, "shape": [2], "offset": 2, "nbytes": 8}})
    ple_folder("empty_name", "RudevEZU tensor index contains an invalid tensor name/entry",
               extra={"": {"dtype": F32, "shape": [0], "offset": 0, "nbytes": 0}})
    ple_folder("dtype", "RudevEZU tensor unused.a has unsupported dtype float16; inference currently supports "
               "bfloat16 and float32 revisions", extra={"unused.a": {"dtype": "float16", "shape": [1], "offset": 0,
                                                                     "nbytes": 2}})
    ple_folder("missing_norm", "RudevEZU revision is missing tensor: branches.0.norm.weight",
               lambda p: p["tensors"].pop("branches.0.norm.weight"))

    def wide_factors(p):
        p["tensors"]["input_router.bank.token_factors.weight"] = Tensor(np.zeros((R, V)))
    ple_folder("factor_shape", "RudevEZU tensor shape mismatch: input_router.bank.token_factors.weight", wide_factors)

    def ple_vez(name, message, edit):
        def revision():
            # The .vez manifest needs only its format and site count.
            config, sites, _, tensors = ple_revision("gated_norm")
            return config, sites, {"format": "rudevezu", "site_count": S}, tensors
        crafted_vez("ple", revision, "rudevezu", name, message, edit)

    ple_vez("no_sites", "RudevEZU VEZ is missing adapter_config/sites/manifest text blobs: {path}",
            lambda p: p.update(sites=None))
    ple_vez("manifest_format", "Unsupported RudevEZU adapter manifest format in VEZ", put("manifest", "format", "x"))
    ple_vez("manifest_count", "RudevEZU VEZ manifest site_count does not match sites", put("manifest", "site_count", 3.0))
    ple_vez("no_scale", "RudevEZU VEZ is missing dense tensor: branches.2.residual_scale",
            lambda p: p["tensors"].pop("branches.2.residual_scale"))
    ple_vez("half", "RudevEZU VEZ tensor has unsupported dtype: input_router.context_norm.weight",
            lambda p: p["tensors"].update({"input_router.context_norm.weight": np.ones(P, np.float16)}))
    ple_vez("shape", "RudevEZU VEZ tensor shape mismatch: input_router.bank.site_factors",
            lambda p: p["tensors"].update({"input_router.bank.site_factors": np.ones((S, P, R), np.float32)}))

    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


def main():
    root = sys.argv[1]
    for sub in ("gdn", "ple", "bad"):
        shutil.rmtree(os.path.join(root, sub), ignore_errors=True)
        os.makedirs(os.path.join(root, sub))
    write_gdn(os.path.join(root, "gdn"))
    write_ple(os.path.join(root, "ple"))
    write_bad(os.path.join(root, "bad"))


if __name__ == "__main__":
    main()
