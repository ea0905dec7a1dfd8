"""Tiny ONNX networks packaged as model folders for the Core ML layer, with numpy references.

A package is a folder holding "model.onnx" and "model.json" (the features with dtype and shape,
and author metadata). Cases:

  tiny     OUT/tiny.mlpackage: float32, float16 and double inputs; float32, float16, double and
           int32 outputs. OUT/tiny_refs.json lists three input sets and what numpy computes for
           each; every array is a raw little-endian file beside it.
  silero   OUT/silero.mlpackage: the packaged voice-activity network (path given as the third
           argument) with its model.json, and OUT/silero_refs.json with one input set.

    /usr/bin/python3 -m tests.models.onnx_nets OUT_DIR tiny|silero [SILERO_ONNX]
"""

import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

_DTYPES = {np.float32: "float32", np.float16: "float16", np.float64: "double", np.int32: "int32"}


def _feature(name, dtype, shape):
    return {"name": name, "dtype": dtype, "shape": list(shape)}


def _write_array(out_dir, name, array):
    path = os.path.join(out_dir, name + ".bin")
    np.ascontiguousarray(array).astype(array.dtype.newbyteorder("<")).tofile(path)
    return {"file": name + ".bin", "dtype": _DTYPES[array.dtype.type], "shape": list(array.shape)}


def _tiny_graph(rng):
    w = rng.standard_normal((4, 5)).astype(np.float32)
    b = rng.standard_normal((5,)).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["x", "w"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["pre"]),
        helper.make_node("Tanh", ["pre"], ["y"]),
        helper.make_node("Mul", ["g", "two"], ["g2"]),
        helper.make_node("Add", ["g2", "one"], ["h"]),
        helper.make_node("Mul", ["d", "d"], ["d2"]),
        helper.make_node("ArgMax", ["y"], ["idx"], axis=2, keepdims=0),
    ]
    inits = [
        numpy_helper.from_array(w, "w"),
        numpy_helper.from_array(b, "b"),
        numpy_helper.from_array(np.array(2, np.float16), "two"),
        numpy_helper.from_array(np.array(1, np.float16), "one"),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4]),
            helper.make_tensor_value_info("g", TensorProto.FLOAT16, [2, 4]),
            helper.make_tensor_value_info("d", TensorProto.DOUBLE, [3]),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3, 5]),
            helper.make_tensor_value_info("h", TensorProto.FLOAT16, [2, 4]),
            helper.make_tensor_value_info("d2", TensorProto.DOUBLE, [3]),
            helper.make_tensor_value_info("idx", TensorProto.INT64, [2, 3]),
        ],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model, w, b


_TINY_JSON = {
    "inputs": [_feature("x", "float32", [2, 3, 4]), _feature("g", "float16", [2, 4]),
               _feature("d", "double", [3])],
    "outputs": [_feature("y", "float32", [2, 3, 5]), _feature("h", "float16", [2, 4]),
                _feature("d2", "double", [3]), _feature("idx", "int32", [2, 3])],
    "metadata": {"author": "zelkor tests", "description": "tiny test network", "version": "1.0",
                 "license": "none", "creator_defined": {"family": "tiny", "feature_dim": "4"}},
}


def tiny(out_dir, name="tiny"):
    rng = np.random.default_rng(1234)
    model, w, b = _tiny_graph(rng)
    pkg = os.path.join(out_dir, name + ".mlpackage")
    os.makedirs(pkg, exist_ok=True)
    onnx.save(model, os.path.join(pkg, "model.onnx"))
    with open(os.path.join(pkg, "model.json"), "w") as f:
        json.dump(_TINY_JSON, f, indent=2)
    sets = []
    for i in range(3):
        x = rng.standard_normal((2, 3, 4)).astype(np.float32)
        g = rng.standard_normal((2, 4)).astype(np.float16)
        d = rng.standard_normal((3,)).astype(np.float64)
        y = np.tanh(x @ w + b).astype(np.float32)
        h = (g * np.float16(2) + np.float16(1)).astype(np.float16)
        d2 = d * d
        idx = np.argmax(y, axis=2).astype(np.int32)
        sets.append({
            "inputs": {"x": _write_array(out_dir, f"x{i}", x), "g": _write_array(out_dir, f"g{i}", g),
                       "d": _write_array(out_dir, f"d{i}", d)},
            "outputs": {"y": _write_array(out_dir, f"y{i}", y), "h": _write_array(out_dir, f"h{i}", h),
                        "d2": _write_array(out_dir, f"dd{i}", d2),
                        "idx": _write_array(out_dir, f"idx{i}", idx)},
        })
    with open(os.path.join(out_dir, name + "_refs.json"), "w") as f:
        json.dump({"package": name + ".mlpackage", "sets": sets}, f, indent=2)


def silero(out_dir, onnx_path):
    pkg = os.path.join(out_dir, "silero.mlpackage")
    os.makedirs(pkg, exist_ok=True)
    shutil.copyfile(onnx_path, os.path.join(pkg, "model.onnx"))
    desc = {
        "inputs": [_feature("input", "float32", [1, 512]), _feature("state", "float32", [2, 1, 128]),
                   _feature("sr", "int32", [1])],
        "outputs": [_feature("output", "float32", [1, 1]), _feature("stateN", "float32", [2, 1, 128])],
        "metadata": {"author": "zelkor tests", "description": "voice activity", "version": "5",
                     "license": "MIT", "creator_defined": {"sample_rate": "16000"}},
    }
    with open(os.path.join(pkg, "model.json"), "w") as f:
        json.dump(desc, f, indent=2)
    rng = np.random.default_rng(99)
    t = np.arange(512, dtype=np.float32) / 16000.0
    audio = (0.5 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(512)).astype(np.float32)
    state = (0.1 * rng.standard_normal((2, 1, 128))).astype(np.float32)
    refs = {"package": "silero.mlpackage", "sets": [{"inputs": {
        "input": _write_array(out_dir, "silero_input", audio.reshape(1, 512)),
        "state": _write_array(out_dir, "silero_state", state),
        "sr": _write_array(out_dir, "silero_sr", np.array([16000], np.int32))}}]}
    with open(os.path.join(out_dir, "silero_refs.json"), "w") as f:
        json.dump(refs, f, indent=2)


def main(argv):
    out_dir, case = argv[1], argv[2]
    os.makedirs(out_dir, exist_ok=True)
    if case == "tiny":
        tiny(out_dir)
    elif case == "silero":
        silero(out_dir, argv[3])
    else:
        raise SystemExit("unknown case " + case)


if __name__ == "__main__":
    main(sys.argv)
