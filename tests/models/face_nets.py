"""Tiny face models for the face library: detectors, embeddings, quality classifiers and a runner
test network, as ONNX files, Core ML stand-in packages and encrypted single-file archives, with
numpy references.

Files written into OUT_DIR (PRIORS below: 2 x (40*40 + 20*20 + 10*10) = 4200 at 320 x 320):
  det.onnx            random detector, "input" [1,3,320,320] -> "score" [1,PRIORS,2] (softmax),
                      "bbox" [1,PRIORS,4], "landmark" [1,PRIORS,10]
  det_square.onnx     programmed detector: only the 32-pixel prior of the 16-pixel grid fires, on a
                      cell whose 16 x 16 block is bright (max channel) all over; boxes are the
                      priors themselves, so a bright 32 x 32 square centred on a cell centre is
                      found exactly
  det_f16.onnx, det_two.onnx, det_gray.onnx   contract violations (float16 input, two outputs,
                      [1,1,H,W] input)
  emb.onnx            random embedding "data" [1,3,112,112] -> "feature" [1,512]
  emb_f16.onnx        the same network with a float16 input
  emb_color.onnx      programmed embedding: the mean normalised colour, [1,3]
  emb_zero.onnx       an all-zero output; emb_rect.onnx [1,3,112,96]; emb_two.onnx two outputs
  q_<name>.onnx       quality models (see _QUALITY)
  runner.onnx         "x" float [1,2,3,4,5] -> "y" = 2x + 1
  runner_half.onnx    "h" float16 [3,4,5], "k" float [4,5] -> "hf" = float(h*h) + k, "h16" = h + 1
                      (float16)
  runner_int64.onnx   "x" float [2,3] -> "y" = x, "idx" int64 argmax
  <det|det_square|emb|runner|runner_half>.mlpackage   packages of those networks
  <det|det_square|emb|runner|runner_half>.mlmodel(.archive)   single-file forms (model.json in the graph's
                      metadata) and, with KEY and IV given, their `openssl enc -aes-128-cbc` archives
  face_refs.json      inputs and numpy results (raw little-endian files beside it)

    /usr/bin/python3 -m tests.models.face_nets OUT_DIR [KEY_HEX IV_HEX]
"""

import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from tests.models import pixels

STEPS = (8, 16, 32)
SIZES = ((10, 20), (32, 64), (128, 256))
MEANS = np.array([104.0, 117.0, 123.0], np.float32)
TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366],
                     [41.5493, 92.3655], [70.7299, 92.2041]], np.float32)


def _model(nodes, name, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _raw(out_dir, name, array):
    np.ascontiguousarray(array).tofile(os.path.join(out_dir, name))
    return name


# ---- detectors -------------------------------------------------------------------------------

def _det_graph(name, size, head_weights, pooled_from, in_type=TensorProto.FLOAT, in_channels=3, outputs=3,
               extra_inits=()):
    """head_weights[(stride, head)] = (W [2k, C, 1, 1], B [2k]); pooled_from: node list making
    the map to pool (named "src") from "input", with its initialisers in extra_inits."""
    nodes, inits = list(pooled_from), list(extra_inits)
    heads = (("score", 2), ("bbox", 4), ("landmark", 10))
    parts = {h: [] for h, _ in heads}
    for s in STEPS:
        nodes.append(helper.make_node("AveragePool", ["src"], [f"p{s}"], kernel_shape=[s, s], strides=[s, s]))
        g = size // s
        for head, k in heads:
            w, b = head_weights[(s, head)]
            inits += [numpy_helper.from_array(w, f"w_{head}{s}"), numpy_helper.from_array(b, f"b_{head}{s}"),
                      numpy_helper.from_array(np.array([1, g * g * 2, k], np.int64), f"shape_{head}{s}")]
            nodes += [helper.make_node("Conv", [f"p{s}", f"w_{head}{s}", f"b_{head}{s}"], [f"c_{head}{s}"]),
                      helper.make_node("Transpose", [f"c_{head}{s}"], [f"t_{head}{s}"], perm=[0, 2, 3, 1]),
                      helper.make_node("Reshape", [f"t_{head}{s}", f"shape_{head}{s}"], [f"r_{head}{s}"])]
            parts[head].append(f"r_{head}{s}")
    n = sum(2 * (size // s) ** 2 for s in STEPS)
    nodes += [helper.make_node("Concat", parts["score"], ["score_raw"], axis=1),
              helper.make_node("Softmax", ["score_raw"], ["score"], axis=2),
              helper.make_node("Concat", parts["bbox"], ["bbox"], axis=1),
              helper.make_node("Concat", parts["landmark"], ["landmark"], axis=1)]
    outs = [helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, n, 2]),
            helper.make_tensor_value_info("bbox", TensorProto.FLOAT, [1, n, 4]),
            helper.make_tensor_value_info("landmark", TensorProto.FLOAT, [1, n, 10])][:outputs]
    if in_type == TensorProto.FLOAT16:
        nodes.insert(0, helper.make_node("Cast", ["input"], ["input_f"], to=TensorProto.FLOAT))
        for node in nodes[1:]:
            node.input[:] = ["input_f" if i == "input" else i for i in node.input]
    inp = helper.make_tensor_value_info("input", in_type, [1, in_channels, size, size])
    return _model(nodes, name, [inp], outs, inits)


def _random_heads(rng, channels):
    heads = {}
    for s in STEPS:
        for head, k, scale in (("score", 2, 0.05), ("bbox", 4, 0.01), ("landmark", 10, 0.02)):
            heads[(s, head)] = ((scale * rng.standard_normal((2 * k, channels, 1, 1))).astype(np.float32),
                                (scale * rng.standard_normal(2 * k)).astype(np.float32))
    return heads


def _square_heads():
    heads = {}
    for s in STEPS:
        for head, k in (("score", 2), ("bbox", 4), ("landmark", 10)):
            w = np.zeros((2 * k, 1, 1, 1), np.float32)
            b = np.zeros(2 * k, np.float32)
            if head == "score":
                b[:] = [0, -100, 0, -100]
                if s == 16:  # prior 0 of the 16-pixel grid: logit 60 * (mean brightness - 0.75)
                    w[1, 0, 0, 0], b[1] = 60.0, -45.0
            heads[(s, head)] = (w, b)
    return heads


def _square_source():
    means = numpy_helper.from_array(MEANS.reshape(1, 3, 1, 1), "means")
    scale = numpy_helper.from_array(np.array(1 / 255.0, np.float32), "inv255")
    nodes = [helper.make_node("Add", ["input", "means"], ["raw"]),
             helper.make_node("ReduceMax", ["raw"], ["bright"], axes=[1], keepdims=1),
             helper.make_node("Mul", ["bright", "inv255"], ["src"])]
    return nodes, [means, scale]


def det_forward(tensor, heads):
    """tensor: [3, H, W] float32 (mean-subtracted) -> score [N, 2], bbox [N, 4], landmark [N, 10]."""
    out = {"score": [], "bbox": [], "landmark": []}
    size = tensor.shape[1]
    for s in STEPS:
        g = size // s
        p = tensor.reshape(tensor.shape[0], g, s, g, s).mean(axis=(2, 4))
        for head in out:
            w, b = heads[(s, head)]
            c = np.einsum("oc,chw->ohw", w[:, :, 0, 0], p) + b[:, None, None]
            k = w.shape[0] // 2
            out[head].append(c.transpose(1, 2, 0).reshape(g * g * 2, k))
    score = np.concatenate(out["score"])
    e = np.exp(score - score.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True), np.concatenate(out["bbox"]), np.concatenate(out["landmark"])


def priors(w, h):
    out = []
    for step, sizes in zip(STEPS, SIZES):
        for i in range(-(-h // step)):
            for j in range(-(-w // step)):
                for s in sizes:
                    out.append([(j + 0.5) * step / w, (i + 0.5) * step / h, s / w, s / h])
    return np.array(out, np.float64).astype(np.float32).astype(np.float64)


def det_postprocess(score, bbox, landm, w, h, cols, rows, args):
    """The detector's decoding for an image of cols x rows letterboxed into w x h."""
    rdiv = lambda a, b: (a + b // 2) // b
    if w * rows <= h * cols:
        cw, ch = w, min(rdiv(rows * w, cols), h)
    else:
        cw, ch = min(rdiv(cols * h, rows), w), h
    sw, sh = rdiv(w * cols, cw), rdiv(h * rows, ch)
    pr = priors(w, h)
    faces = []
    for i in range(len(pr)):
        sc = float(score[i, 1])
        if not (sc > args["confidence"] and sc > args["score"]):
            continue
        px, py, pw, ph = pr[i]
        d = bbox[i].astype(np.float64)
        cx, cy = px + d[0] * 0.1 * pw, py + d[1] * 0.1 * ph
        bw, bh = pw * np.exp(d[2] * 0.2), ph * np.exp(d[3] * 0.2)
        x1, y1 = cx - bw / 2, cy - bh / 2
        box = [x1 * sw, y1 * sh, (x1 + bw) * sw, (y1 + bh) * sh]
        lm = landm[i].astype(np.float64)
        pts = [[(px + lm[2 * k] * 0.1 * pw) * sw, (py + lm[2 * k + 1] * 0.1 * ph) * sh] for k in range(5)]
        faces.append({"rect": [box[0], box[1], box[2] - box[0], box[3] - box[1]], "landmarks": pts, "prob": sc})
    faces.sort(key=lambda f: -f["prob"])
    faces = faces[:args["top_k"]]
    kept = []
    for f in faces:
        x, y, fw, fh = f["rect"]
        ok = True
        for k in kept:
            kx, ky, kw, kh = k["rect"]
            iw = max(0.0, min(x + fw, kx + kw) - max(x, kx))
            ih = max(0.0, min(y + fh, ky + kh) - max(y, ky))
            inter = iw * ih
            if inter / (fw * fh + kw * kh - inter) > args["nms"]:
                ok = False
                break
        if ok:
            kept.append(f)
    out = []
    for f in kept:
        x, y, fw, fh = f["rect"]
        if (fw + fh) / 2 <= args["min_face"]:
            continue
        left, right = max(0.0, min(x, cols - 1.0)), max(0.0, min(x + fw, cols - 1.0))
        top, bottom = max(0.0, min(y, rows - 1.0)), max(0.0, min(y + fh, rows - 1.0))
        out.append({"rect": [left, top, right - left, bottom - top], "landmarks": f["landmarks"], "prob": f["prob"]})
    return out


# ---- embeddings --------------------------------------------------------------------------------

def _emb_graph(name, w, in_type=TensorProto.FLOAT, shape=(1, 3, 112, 112), outputs=1):
    nodes = []
    src = "data"
    if in_type == TensorProto.FLOAT16:
        nodes.append(helper.make_node("Cast", ["data"], ["data_f"], to=TensorProto.FLOAT))
        src = "data_f"
    nodes += [helper.make_node("AveragePool", [src], ["pooled"], kernel_shape=[16, 16], strides=[16, 16]),
              helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
              helper.make_node("MatMul", ["flat", "w"], ["feature"])]
    outs = [helper.make_tensor_value_info("feature", TensorProto.FLOAT, [1, w.shape[1]])]
    if outputs == 2:
        nodes.append(helper.make_node("Identity", ["flat"], ["pooled_out"]))
        outs.append(helper.make_tensor_value_info("pooled_out", TensorProto.FLOAT, [1, w.shape[0]]))
    inp = helper.make_tensor_value_info("data", in_type, list(shape))
    return _model(nodes, name, [inp], outs, [numpy_helper.from_array(w, "w")])


def _emb_color_graph():
    nodes = [helper.make_node("GlobalAveragePool", ["data"], ["pooled"]),
             helper.make_node("Flatten", ["pooled"], ["feature"], axis=1)]
    return _model(nodes, "emb_color", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
                  [helper.make_tensor_value_info("feature", TensorProto.FLOAT, [1, 3])], [])


def emb_forward(planes, w):
    """planes: [3, 112, 112] normalised float -> unit feature."""
    p = planes.reshape(3, 7, 16, 7, 16).mean(axis=(2, 4)).reshape(-1)
    f = (p @ w).astype(np.float64)
    n = np.sqrt((f * f).sum())
    return (f / n if n > 0 else f).astype(np.float32)


def align(img, landmarks):
    tm = pixels.similarity(TEMPLATE, np.array(landmarks, np.float32))
    return pixels.warp(img, 112, 112, tm, (0, 0, 0, 0))


# ---- quality -------------------------------------------------------------------------------------

_QUALITY = {
    # name: (input shape, output values or "mean")
    "s112_073": ([1, 3, 112, 112], [0.73]),
    "s112_2": ([1, 3, 112, 112], [2.0]),
    "s112_m1": ([1, 3, 112, 112], [-1.0]),
    "pair_02_08": ([1, 3, 112, 112], [0.2, 0.8]),
    "pair_2_1": ([1, 3, 112, 112], [2.0, 1.0]),
    "pair_07_07": ([1, 3, 112, 112], [0.7, 0.7]),
    "dynamic": ([1, 3, "h", "w"], [0.25]),
    "zero_side": ([-1, 3, 0, 0], [0.25]),
    "nhwc": ([1, 112, 112, 3], [0.9]),
    "three_dims": ([3, 112, 112], [0.9]),
    "mean64": ([1, 3, 64, 64], "mean"),
}


def _quality_graph(name, shape, values):
    dims = [d if not isinstance(d, int) or d >= 0 else None for d in shape]
    if name == "zero_side":
        dims = ["n", 3, 0, 0]
    inp = helper.make_tensor_value_info("image", TensorProto.FLOAT, dims)
    if values == "mean":
        nodes = [helper.make_node("ReduceMean", ["image"], ["m"], keepdims=0),
                 helper.make_node("Reshape", ["m", "shape"], ["score"])]
        inits = [numpy_helper.from_array(np.array([1, 1], np.int64), "shape")]
        n = 1
    else:
        n = len(values)
        nodes = [helper.make_node("ReduceMean", ["image"], ["m"], keepdims=0),
                 helper.make_node("Mul", ["m", "zero"], ["z"]),
                 helper.make_node("Add", ["z", "values"], ["score"])]
        inits = [numpy_helper.from_array(np.array(0, np.float32), "zero"),
                 numpy_helper.from_array(np.array([values], np.float32), "values")]
    return _model(nodes, "q_" + name, [inp], [helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, n])], inits)


# ---- runner --------------------------------------------------------------------------------------

def _runner_graph():
    nodes = [helper.make_node("Mul", ["x", "two"], ["x2"]),
             helper.make_node("Add", ["x2", "one"], ["y"])]
    inits = [numpy_helper.from_array(np.array(2, np.float32), "two"),
             numpy_helper.from_array(np.array(1, np.float32), "one")]
    return _model(nodes, "runner", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 4, 5])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 3, 4, 5])], inits)


def _runner_half_graph():
    nodes = [helper.make_node("Mul", ["h", "h"], ["hh"]),
             helper.make_node("Cast", ["hh"], ["hhf"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["hhf", "k"], ["hf"]),
             helper.make_node("Add", ["h", "one16"], ["h16"])]
    inits = [numpy_helper.from_array(np.array(1, np.float16), "one16")]
    return _model(nodes, "runner_half",
                  [helper.make_tensor_value_info("h", TensorProto.FLOAT16, [3, 4, 5]),
                   helper.make_tensor_value_info("k", TensorProto.FLOAT, [4, 5])],
                  [helper.make_tensor_value_info("hf", TensorProto.FLOAT, [3, 4, 5]),
                   helper.make_tensor_value_info("h16", TensorProto.FLOAT16, [3, 4, 5])], inits)


def _runner_int64_graph():
    nodes = [helper.make_node("Identity", ["x"], ["y"]),
             helper.make_node("ArgMax", ["x"], ["idx"], axis=1, keepdims=0)]
    return _model(nodes, "runner_int64", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3]),
                   helper.make_tensor_value_info("idx", TensorProto.INT64, [2])], [])


# ---- packaging -----------------------------------------------------------------------------------

_DT = {TensorProto.FLOAT: "float32", TensorProto.FLOAT16: "float16", TensorProto.INT64: "int32"}


def _description(model):
    def feats(values):
        return [{"name": v.name, "dtype": _DT[v.type.tensor_type.elem_type],
                 "shape": [d.dim_value for d in v.type.tensor_type.shape.dim]} for v in values]
    return {"inputs": feats(model.graph.input), "outputs": feats(model.graph.output),
            "metadata": {"author": "zelkor tests", "description": model.graph.name, "version": "1"}}


def _package(out_dir, name, model, key, iv):
    pkg = os.path.join(out_dir, name + ".mlpackage")
    os.makedirs(pkg, exist_ok=True)
    onnx.save(model, os.path.join(pkg, "model.onnx"))
    desc = json.dumps(_description(model))
    with open(os.path.join(pkg, "model.json"), "w") as f:
        f.write(desc)
    single = onnx.ModelProto()
    single.CopyFrom(model)
    helper.set_model_props(single, {"model.json": desc})
    plain = os.path.join(out_dir, name + ".mlmodel")
    onnx.save(single, plain)
    if key:
        subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key, "-iv", iv, "-in", plain,
                        "-out", plain + ".archive"], check=True)


def main(argv):
    out_dir = argv[1]
    key, iv = (argv[2], argv[3]) if len(argv) > 3 else (None, None)
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(61)
    refs = {}

    det_heads = _random_heads(rng, 3)
    det = _det_graph("det", 320, det_heads, [helper.make_node("Identity", ["input"], ["src"])])
    onnx.save(det, os.path.join(out_dir, "det.onnx"))
    sq_nodes, sq_inits = _square_source()
    det_sq = _det_graph("det_square", 320, _square_heads(), sq_nodes, extra_inits=sq_inits)
    onnx.save(det_sq, os.path.join(out_dir, "det_square.onnx"))
    ident = lambda: [helper.make_node("Identity", ["input"], ["src"])]
    onnx.save(_det_graph("det_f16", 320, det_heads, ident(), in_type=TensorProto.FLOAT16),
              os.path.join(out_dir, "det_f16.onnx"))
    onnx.save(_det_graph("det_two", 320, det_heads, ident(), outputs=2), os.path.join(out_dir, "det_two.onnx"))
    onnx.save(_det_graph("det_gray", 320, _random_heads(rng, 1), ident(), in_channels=1),
              os.path.join(out_dir, "det_gray.onnx"))

    # A random image at the model's own size (letterboxing leaves it as it is).
    img = rng.integers(0, 256, (320, 320, 3), dtype=np.uint8)
    tensor = img.transpose(2, 0, 1).astype(np.float32) - MEANS[:, None, None]
    score, bbox, landm = det_forward(tensor, det_heads)
    args = {"confidence": 0.02, "nms": 0.4, "top_k": 5000, "score": 0.983, "min_face": 20}
    refs["det"] = {"image": _raw(out_dir, "det_img.u8", img), "rows": 320, "cols": 320, "args": args,
                   "priors": int(len(priors(320, 320))),
                   "score": _raw(out_dir, "det_score.f32", score.astype(np.float32)),
                   "bbox": _raw(out_dir, "det_bbox.f32", bbox.astype(np.float32)),
                   "landmark": _raw(out_dir, "det_landmark.f32", landm.astype(np.float32)),
                   "faces": det_postprocess(score, bbox, landm, 320, 320, 320, 320, args)}

    emb_w = (0.05 * rng.standard_normal((147, 512))).astype(np.float32)
    onnx.save(_emb_graph("emb", emb_w), os.path.join(out_dir, "emb.onnx"))
    onnx.save(_emb_graph("emb_f16", emb_w, in_type=TensorProto.FLOAT16), os.path.join(out_dir, "emb_f16.onnx"))
    onnx.save(_emb_graph("emb_zero", np.zeros((147, 512), np.float32)), os.path.join(out_dir, "emb_zero.onnx"))
    onnx.save(_emb_graph("emb_rect", np.zeros((126, 8), np.float32), shape=(1, 3, 112, 96)),
              os.path.join(out_dir, "emb_rect.onnx"))
    onnx.save(_emb_graph("emb_two", emb_w, outputs=2), os.path.join(out_dir, "emb_two.onnx"))
    onnx.save(_emb_color_graph(), os.path.join(out_dir, "emb_color.onnx"))

    eimg = rng.integers(0, 256, (150, 170, 3), dtype=np.uint8)  # B, G, R
    faces, feats = [], []
    for k, (dx, dy, s) in enumerate(((20.0, 10.0, 1.0), (40.0, 30.0, 0.8), (0.0, 0.0, 1.0))):
        ang = 0.15 * (k - 1)
        rot = np.array([[np.cos(ang), -np.sin(ang)], [np.sin(ang), np.cos(ang)]])
        pts = (TEMPLATE.astype(np.float64) @ rot.T) * s + [dx, dy]
        faces.append(pts.astype(np.float32).tolist())
        aligned = align(eimg, pts.astype(np.float32))
        planes = aligned[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)
        planes = (planes - 127.5) * np.float32(0.0078431373)
        feats.append(emb_forward(planes, emb_w))
    refs["emb"] = {"image": _raw(out_dir, "emb_img.u8", eimg), "rows": 150, "cols": 170, "faces": faces,
                   "features": _raw(out_dir, "emb_features.f32", np.stack(feats))}

    for name, (shape, values) in _QUALITY.items():
        onnx.save(_quality_graph(name, shape, values), os.path.join(out_dir, f"q_{name}.onnx"))
    qimg = rng.integers(0, 256, (90, 120, 3), dtype=np.uint8)
    box = [10.7, 5.2, 70.9, 60.4]
    x, y, w, h = (int(v) for v in box)
    crop = qimg[y:y + h, x:x + w]
    resized = pixels.resize(crop, 64, 64).astype(np.float64) / 255.0
    refs["quality"] = {"image": _raw(out_dir, "q_img.u8", qimg), "rows": 90, "cols": 120, "box": box,
                       "mean_score": float(resized.astype(np.float32).mean())}

    runner, runner_half = _runner_graph(), _runner_half_graph()
    onnx.save(runner, os.path.join(out_dir, "runner.onnx"))
    onnx.save(runner_half, os.path.join(out_dir, "runner_half.onnx"))
    onnx.save(_runner_int64_graph(), os.path.join(out_dir, "runner_int64.onnx"))
    x = rng.standard_normal((1, 2, 3, 4, 5)).astype(np.float32)
    h = np.concatenate([rng.standard_normal(57), [70000.0, 1e-9, -3e-5]]).astype(np.float32).reshape(3, 4, 5)
    # The runner narrows float inputs to half by truncation; numpy rounds, so the reference
    # narrows the way the library does.
    hb = h.view(np.uint32)
    sign = ((hb >> 16) & 0x8000).astype(np.uint16)
    exp = ((hb >> 23) & 0xFF).astype(np.int64)
    man = (hb & 0x7FFFFF).astype(np.int64)
    sub = ((man | 0x800000) >> np.clip(126 - exp, 0, 31)).astype(np.uint16)
    nor = (((exp - 112) << 10) | (man >> 13)).astype(np.uint16)
    h16 = np.where(exp < 102, sign, np.where(exp <= 112, sign | sub,
                   np.where(exp <= 142, sign | nor, sign | np.uint16(0x7C00)))).astype(np.uint16).view(np.float16)
    k = rng.standard_normal((4, 5)).astype(np.float32)
    refs["runner"] = {"x": _raw(out_dir, "runner_x.f32", x), "h": _raw(out_dir, "runner_h.f32", h),
                      "k": _raw(out_dir, "runner_k.f32", k),
                      "y": _raw(out_dir, "runner_y.f32", (2 * x + 1).astype(np.float32)),
                      "hf": _raw(out_dir, "runner_hf.f32", (h16 * h16).astype(np.float32) + k),
                      "h16": _raw(out_dir, "runner_h16.f32", (h16 + np.float16(1)).astype(np.float32))}

    for name, model in (("det", det), ("det_square", det_sq), ("emb", onnx.load(os.path.join(out_dir, "emb.onnx"))),
                        ("runner", runner), ("runner_half", runner_half)):
        _package(out_dir, name, model, key, iv)

    with open(os.path.join(out_dir, "face_refs.json"), "w") as f:
        json.dump(refs, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
