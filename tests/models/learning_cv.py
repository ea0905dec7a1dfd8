"""The temporal learning classifier of the video tasks, tiny: an ONNX network over "frames"
[1, T, 3, 16, 16] (T fixed at 8 or symbolic) with the four outputs "logits", "frame_embeddings",
"change_logits" and "attention" from ops that take any frame count, the same network packaged
for the Core ML stand-in (change logits padded at the last frame, creator metadata, a bounded
frame range), crafted models one fault away from the frame-count rewrite, and bags of 1 to 8
random frames with what numpy computes for them (letterbox, forward pass, softmax, sigmoid,
entropy, FNV-1a of the input tensor).

    /usr/bin/python3 -m tests.models.learning_cv OUT_DIR CLASSES
    /usr/bin/python3 -m tests.models.learning_cv same ORIGINAL REWRITTEN

The first writes OUT_DIR/learning_cv_refs.json and the files it names. The second exits 0 when
REWRITTEN equals ORIGINAL with only the second dimension of "frames" replaced by the symbolic
"temporal_steps" (both parsed with onnx).
"""

import copy
import json
import os
import sys
from fractions import Fraction

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from tests.models.native_cv import area_resample_separable

S = 16
MAX_FRAMES = 8
F32 = np.float32
FILL = np.array([123, 116, 103], dtype=F32) / F32(255)


# ---- network ---------------------------------------------------------------------------------

def _weights(rng, classes):
    return {
        "w1": rng.standard_normal((3, 128)).astype(F32),
        "b1": rng.standard_normal((128,)).astype(F32) * F32(0.1),
        "wa": rng.standard_normal((128, 1)).astype(F32) * F32(0.2),
        "wc": rng.standard_normal((128, classes)).astype(F32) * F32(0.5),
        "bc": rng.standard_normal((classes,)).astype(F32) * F32(0.1),
        "wch": rng.standard_normal((128, 1)).astype(F32) * F32(0.3),
    }


def _model(w, classes, temporal, padded_changes=False, extra_input=False, rank4=False, denotation=False):
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    inits = [numpy_helper.from_array(v, k) for k, v in w.items()] + [
        i64("ax1", [1]), i64("ax2", [2]), i64("one", [1]), i64("zero", [0]), i64("minus1", [-1]),
        i64("big", [1 << 62])]
    if padded_changes:
        inits.append(numpy_helper.from_array(np.zeros((1, 1), dtype=F32), "pad"))
    nodes = [
        helper.make_node("ReduceMean", ["frames"], ["pooled"], axes=[3, 4], keepdims=0),
        helper.make_node("MatMul", ["pooled", "w1"], ["h1"]),
        helper.make_node("Add", ["h1", "b1"], ["h2"]),
        helper.make_node("Tanh", ["h2"], ["frame_embeddings"]),
        helper.make_node("MatMul", ["frame_embeddings", "wa"], ["score"]),
        helper.make_node("Squeeze", ["score", "ax2"], ["score2"]),
        helper.make_node("Softmax", ["score2"], ["attention"], axis=1),
        helper.make_node("Unsqueeze", ["attention", "ax1"], ["att3"]),
        helper.make_node("MatMul", ["att3", "frame_embeddings"], ["ctx3"]),
        helper.make_node("Squeeze", ["ctx3", "ax1"], ["ctx"]),
        helper.make_node("MatMul", ["ctx", "wc"], ["l1"]),
        helper.make_node("Add", ["l1", "bc"], ["logits"]),
        helper.make_node("Slice", ["frame_embeddings", "one", "big", "ax1"], ["next"]),
        helper.make_node("Slice", ["frame_embeddings", "zero", "minus1", "ax1"], ["prev"]),
        helper.make_node("Sub", ["next", "prev"], ["diff"]),
        helper.make_node("Mul", ["diff", "diff"], ["sq"]),
        helper.make_node("MatMul", ["sq", "wch"], ["ch3"]),
        helper.make_node("Squeeze", ["ch3", "ax2"], ["ch_raw" if padded_changes else "change_logits"]),
    ]
    if padded_changes:
        nodes.append(helper.make_node("Concat", ["ch_raw", "pad"], ["change_logits"], axis=1))
    shape = [1, temporal, 3, S, S] if not rank4 else [1, temporal, 3, S]
    inputs = [helper.make_tensor_value_info("frames", TensorProto.FLOAT, shape)]
    if denotation:
        inputs[0].type.tensor_type.shape.dim[1].denotation = "TIME"
    if extra_input:
        inputs.append(helper.make_tensor_value_info("extra", TensorProto.FLOAT, [1]))
    T = "T"
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, classes]),
        helper.make_tensor_value_info("frame_embeddings", TensorProto.FLOAT, [1, T, 128]),
        helper.make_tensor_value_info("change_logits", TensorProto.FLOAT, [1, None]),
        helper.make_tensor_value_info("attention", TensorProto.FLOAT, [1, T]),
    ]
    graph = helper.make_graph(nodes, "learning_cv", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tests")
    model.ir_version = 8
    return model


def forward(w, tensor):
    """tensor: [1, T, 3, S, S] float32."""
    pooled = tensor.astype(np.float64).mean(axis=(3, 4))
    emb = np.tanh(pooled @ w["w1"] + w["b1"])
    score = (emb @ w["wa"])[..., 0]
    att = np.exp(score - score.max(axis=1, keepdims=True))
    att /= att.sum(axis=1, keepdims=True)
    ctx = (att[:, None, :] @ emb)[:, 0, :]
    logits = ctx @ w["wc"] + w["bc"]
    diff = emb[:, 1:] - emb[:, :-1]
    changes = ((diff * diff) @ w["wch"])[..., 0]
    return logits[0], emb[0], changes[0], att[0]


# ---- letterbox and post-processing -----------------------------------------------------------

def _bilinear_taps(n, m):
    taps = []
    for j in range(m):
        pos = F32(float(Fraction(j + 0.5) * Fraction(n / m) - Fraction(0.5)))
        f = np.floor(pos)
        if f < 0:
            i0, frac = 0, F32(0)
        else:
            i0 = min(int(f), n - 1)
            frac = F32(pos - f) if f < n - 1 else F32(0)
        w0 = int(np.rint((F32(1) - frac) * F32(2048)))
        w1 = int(np.rint(frac * F32(2048)))
        taps.append((i0, min(i0 + 1, n - 1), w0, w1))
    return taps


def _bilinear(img, tw, th):
    src = img.astype(np.int64)
    out = np.zeros((th, tw, 3), dtype=np.uint8)
    xs, ys = _bilinear_taps(img.shape[1], tw), _bilinear_taps(img.shape[0], th)
    for y, (y0, y1, wy0, wy1) in enumerate(ys):
        for x, (x0, x1, wx0, wx1) in enumerate(xs):
            top = wx0 * src[y0, x0] + wx1 * src[y0, x1]
            bottom = wx0 * src[y1, x0] + wx1 * src[y1, x1]
            out[y, x] = np.clip((wy1 * bottom + wy0 * top + (1 << 21)) >> 22, 0, 255)
    return out


def letterbox(img, size=S):
    h, w, _ = img.shape
    scale = size / max(w, h)
    nw = int(min(max(np.rint(scale * w), 1), size))
    nh = int(min(max(np.rint(scale * h), 1), size))
    resized = area_resample_separable(img, nw, nh) if scale <= 1 else _bilinear(img, nw, nh)
    block = np.empty((3, size, size), dtype=F32)
    block[:] = FILL[:, None, None]
    top, left = (size - nh) // 2, (size - nw) // 2
    block[:, top:top + nh, left:left + nw] = resized.transpose(2, 0, 1).astype(F32) / F32(255)
    return block


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def post(logits, changes):
    l32 = logits.astype(F32)
    e = np.exp((l32 - l32.max()).astype(np.float64))
    p = e / max(e.sum(), 1e-12)
    if len(p) < 2:
        conf, ent = 1.0, 0.0
    else:
        q = np.clip(p, 1e-8, 1.0)
        ent = float(-(q * np.log(q)).sum())
        conf = min(max(1 - ent / max(np.log(len(p)), 1e-12), 0.0), 1.0)
    return p, 1 / (1 + np.exp(-changes.astype(F32).astype(np.float64))), conf, ent


# ---- files -----------------------------------------------------------------------------------

def _save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return os.path.basename(path)


def _package(out_dir, name, model, classes, metadata, frame_range=(1, MAX_FRAMES)):
    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    lo, hi = frame_range
    feature = lambda n, shape, rng=None: dict({"name": n, "dtype": "float32", "shape": shape},
                                              **({"shape_range": rng} if rng else {}))
    description = {
        "inputs": [feature("frames", [1, MAX_FRAMES, 3, S, S], [[1, 1], [lo, hi], [3, 3], [S, S], [S, S]])],
        "outputs": [feature("logits", [1, classes]),
                    feature("frame_embeddings", [1, MAX_FRAMES, 128], [[1, 1], [1, MAX_FRAMES], [128, 128]]),
                    feature("change_logits", [1, MAX_FRAMES], [[1, 1], [1, MAX_FRAMES]]),
                    feature("attention", [1, MAX_FRAMES], [[1, 1], [1, MAX_FRAMES]])],
        "metadata": {"author": "tests", "creator_defined": metadata},
    }
    with open(os.path.join(folder, "model.json"), "w") as f:
        json.dump(description, f)
    return name


def _crafted(out_dir, w, classes):
    """(file, rewrite error) pairs."""
    p = lambda name: os.path.join(out_dir, name)
    valid = _model(w, classes, MAX_FRAMES).SerializeToString()
    cases = []

    def raw(name, data, reason):
        with open(p(name), "wb") as f:
            f.write(data)
        cases.append((name, reason))

    raw("bad_varint.onnx", b"\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "overflowing varint")
    raw("cut_varint.onnx", b"\x3a\x80", "truncated varint")
    raw("group.onnx", b"\x0b" + valid, "unsupported protobuf wire type")
    graph = _model(w, classes, MAX_FRAMES).graph.SerializeToString()
    two = valid + b"\x3a" + _varint(len(graph)) + graph
    raw("two_graphs.onnx", two, "unexpected or duplicate message field")
    raw("no_graph.onnx", b"\x08\x08", "required message field is missing")
    raw("cut.onnx", valid[: len(valid) // 2], None)  # "truncated field" or "truncated varint"
    cases.append((_save(_model(w, classes, 16), p("frames16.onnx")), "temporal dimension differs from training configuration"))
    cases.append((_save(_model(w, classes, MAX_FRAMES, rank4=True), p("rank4.onnx")), "frames input must have rank five"))
    raw("ambiguous.onnx", _ambiguous(_model(w, classes, MAX_FRAMES)), "ambiguous temporal dimension")
    renamed = _model(w, classes, MAX_FRAMES)
    renamed.graph.input[0].name = "images"
    onnx.save(renamed, p("renamed.onnx"))
    cases.append(("renamed.onnx", "frames input is missing"))
    return cases


def _varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def _ambiguous(model):
    """The model with both a dim_value 8 and a dim_param in the temporal dimension."""
    dim = model.graph.input[0].type.tensor_type.shape.dim[1]
    dim.ClearField("dim_value")
    dim.dim_param = "\x00MARK"
    data = model.SerializeToString()
    # The marker dimension encodes as 0a 07 12 05 00 M A R K; a crafted dimension of the same
    # length takes its place, so no enclosing length changes.
    marker = b"\x0a\x07\x12\x05\x00MARK"
    crafted = b"\x0a\x07\x08\x08\x12\x03T_T"
    assert data.count(marker) == 1
    return data.replace(marker, crafted)


def main(out_dir, classes):
    rng = np.random.default_rng(35108 + classes)
    w = _weights(rng, classes)
    refs = {"classes": classes, "image_size": S, "max_frames": MAX_FRAMES}
    refs["fixed"] = _save(_model(w, classes, MAX_FRAMES), os.path.join(out_dir, "fixed.onnx"))
    refs["symbolic"] = _save(_model(w, classes, "T"), os.path.join(out_dir, "symbolic.onnx"))
    refs["denoted"] = _save(_model(w, classes, MAX_FRAMES, denotation=True), os.path.join(out_dir, "denoted.onnx"))
    refs["two_inputs"] = _save(_model(w, classes, "T", extra_input=True), os.path.join(out_dir, "two_inputs.onnx"))
    refs["crafted"] = [{"file": f, "error": e} for f, e in _crafted(out_dir, w, classes)]

    metadata = {"vorn_r5.learning_cv.schema": "temporal-cpu-fp32-v1", "vorn_r5.learning_cv.precision": "float32",
                "vorn_r5.learning_cv.transitions": "padded_last", "vorn_r5.learning_cv.max_frames": str(MAX_FRAMES),
                "vorn_r5.learning_cv.image_size": str(S), "vorn_r5.learning_cv.classes": str(classes)}
    padded = _model(w, classes, "T", padded_changes=True)
    refs["package"] = _package(out_dir, "learning_cv.mlpackage", padded, classes, metadata)
    refs["bad_packages"] = [
        {"file": _package(out_dir, "no_metadata.mlpackage", padded, classes, {}),
         "error": "model contract mismatch: vorn_r5.learning_cv.schema"},
        {"file": _package(out_dir, "frames08.mlpackage", padded, classes,
                          dict(metadata, **{"vorn_r5.learning_cv.max_frames": "08"})),
         "error": "model contract mismatch: vorn_r5.learning_cv.max_frames"},
        {"file": _package(out_dir, "range2.mlpackage", padded, classes, metadata, frame_range=(2, MAX_FRAMES)),
         "error": "input shape range mismatch"},
    ]

    bags = []
    sizes = [(20, 12), (16, 16), (7, 9), (1, 1), (40, 30), (33, 17), (5, 31), (448, 225)]
    for n in range(1, MAX_FRAMES + 1):
        frames, blocks = [], []
        for k in range(n):
            fw, fh = sizes[(n + k) % len(sizes)]
            img = rng.integers(0, 256, (fh, fw, 3), dtype=np.uint8)
            name = "bag%d_frame%d.rgb" % (n, k)
            img.tofile(os.path.join(out_dir, name))
            frames.append({"file": name, "width": fw, "height": fh})
            blocks.append(letterbox(img))
        tensor = np.stack(blocks)[None].astype(F32)
        logits, emb, changes, att = forward(w, tensor)
        probs, change_probs, conf, ent = post(logits, changes)
        tensor_name = "bag%d_tensor.f32" % n
        tensor.tofile(os.path.join(out_dir, tensor_name))
        bags.append({"frames": frames, "tensor": tensor_name, "fnv1a64": fnv1a64(tensor.tobytes()),
                     "logits": logits.tolist(), "probabilities": probs.tolist(),
                     "embeddings": emb.tolist(), "change_logits": changes.tolist(),
                     "change_probabilities": change_probs.tolist(), "attention": att.tolist(),
                     "confidence": conf, "entropy": ent})
    refs["bags"] = bags
    with open(os.path.join(out_dir, "learning_cv_refs.json"), "w") as f:
        json.dump(refs, f)


def same(original, rewritten):
    a, b = onnx.load(original), onnx.load(rewritten)
    dim = a.graph.input[0].type.tensor_type.shape.dim[1]
    dim.ClearField("dim_value")
    dim.dim_param = "temporal_steps"
    return a.SerializeToString() == b.SerializeToString()


if __name__ == "__main__":
    if sys.argv[1] == "same":
        sys.exit(0 if same(sys.argv[2], sys.argv[3]) else 1)
    main(sys.argv[1], int(sys.argv[2]))
