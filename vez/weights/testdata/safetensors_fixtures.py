"""Safetensors model folders and crafted shard files for the manifest tests.

usage: safetensors_fixtures.py OUT_DIR LIBGGML_BASE
"""
import json
import os
import struct
import sys

import numpy as np

from model_files import bf16_bits, write_safetensors

out = sys.argv[1]


def folder(name):
    path = os.path.join(out, name)
    os.makedirs(path, exist_ok=True)
    return path


single = folder("single")
write_safetensors(os.path.join(single, "model.safetensors"), {
    "b": np.arange(6, dtype=np.float32).reshape(2, 3),
    "a": ("BF16", bf16_bits(np.array([1.0, 2.0]))),
    "scalar": np.array(3.5, dtype=np.float32),
    "empty": np.zeros((0, 3), dtype=np.float32),
    "ids": np.array([5, -6], dtype=np.int64),
    "flags": np.array([True, False, True]),
}, metadata={"format": "pt"})

adapter = folder("adapter")
write_safetensors(os.path.join(adapter, "adapter_model.safetensors"), {"lora": np.ones(2, dtype=np.float16)})
folder("empty")


def sharded(name, shard_tensors, weight_map, total_delta=0):
    path = folder(name)
    total = 0
    for shard, tensors in shard_tensors.items():
        write_safetensors(os.path.join(path, shard), tensors)
        total += sum(t.nbytes for t in tensors.values())
    with open(os.path.join(path, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": total + total_delta}, "weight_map": weight_map}, f)
    return path


x = np.ones((2, 2), dtype=np.float32)
y = np.zeros(3, dtype=np.float16)
both = sharded("sharded", {"s2.safetensors": {"y": y}, "s1.safetensors": {"x": x}},
               {"x": "s1.safetensors", "y": "s2.safetensors"})
write_safetensors(os.path.join(both, "model.safetensors"), {"ignored": x})
sharded("sharded_missing", {"s1.safetensors": {"x": x}}, {"x": "s1.safetensors", "z": "s1.safetensors"})
sharded("sharded_mismatch", {"s1.safetensors": {"x": x, "y": y}}, {"x": "s1.safetensors", "y": "s2.safetensors"})
sharded("sharded_total", {"s1.safetensors": {"x": x}}, {"x": "s1.safetensors"}, total_delta=1)


def crafted(name, header, payload=b""):
    write_safetensors(os.path.join(out, name), {}, raw_header=json.dumps(header))
    with open(os.path.join(out, name), "ab") as f:
        f.write(payload)


crafted("f64.safetensors", {"x": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]}}, bytes(8))
crafted("dtype_number.safetensors", {"x": {"dtype": 5, "shape": [1], "data_offsets": [0, 4]}}, bytes(4))
crafted("order.safetensors", {"x": {"dtype": "U8", "shape": [4], "data_offsets": [8, 4]}}, bytes(8))
crafted("size.safetensors", {"x": {"dtype": "F32", "shape": [2], "data_offsets": [0, 6]}}, bytes(8))
crafted("neg.safetensors", {"x": {"dtype": "F32", "shape": [1], "data_offsets": [-1, 3]}}, bytes(4))
crafted("shape_kind.safetensors", {"x": {"dtype": "F32", "shape": [1.0], "data_offsets": [0, 4]}}, bytes(4))
crafted("two_offsets.safetensors", {"x": {"dtype": "F32", "shape": [1], "data_offsets": [0]}}, bytes(4))
# 2^32 * 2^32 elements wrap to 0 bytes in 64-bit arithmetic.
crafted("overflow.safetensors", {"x": {"dtype": "U8", "shape": [1 << 32, 1 << 32], "data_offsets": [0, 0]}})
# A tensor whose bytes lie beyond the end of the shard.
crafted("past_end.safetensors", {"x": {"dtype": "F32", "shape": [1024], "data_offsets": [0, 4096]}}, bytes(16))
with open(os.path.join(out, "float_offset.safetensors"), "wb") as f:
    text = b'{"x":{"dtype":"F32","shape":[1],"data_offsets":[0.0,4]}}'
    f.write(struct.pack("<Q", len(text)) + text + bytes(4))
with open(os.path.join(out, "huge_header.safetensors"), "wb") as f:
    f.write(struct.pack("<Q", 1 << 62) + b"{}")
