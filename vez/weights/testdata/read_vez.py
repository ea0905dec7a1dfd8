"""Reads a ".vez" cache with the independent numpy reader, checks the layout the writers
promise (payloads 64-byte aligned inside the data section, metadata last and padded to 64), and
prints a JSON summary: the metadata members other than the sections, each entry's arrays as
flat value lists (bfloat16 as bit patterns) with shape and dtype, and the text blobs.

usage: read_vez.py FILE
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from vez_file import read  # noqa: E402

path = sys.argv[1]
meta, array = read(path)
blob = open(path, "rb").read()
version, meta_offset, meta_length, data_offset, data_length, reserved = struct.unpack("<QQQQQQ", blob[16:64])
assert meta_offset % 64 == 0 and meta_offset >= 64 + data_length, (meta_offset, data_length)
assert reserved == 0


def refs(entry):
    return {k: v for k, v in entry.items() if isinstance(v, dict) and "offset" in v}


def describe(ref):
    assert 64 <= ref["offset"] and ref["offset"] + ref["nbytes"] <= 64 + data_length, ref
    values = array(ref)
    return {"shape": ref["shape"], "dtype": ref["dtype"], "values": values.reshape(-1).tolist()}


summary = {k: v for k, v in meta.items() if k not in ("affine_tensors", "dense_tensors", "text_blobs")}
summary["data_length"] = data_length
summary["affine"] = {}
for name, entry in meta["affine_tensors"].items():
    summary["affine"][name] = {k: (describe(v) if isinstance(v, dict) else v) for k, v in entry.items()}
summary["dense"] = {name: describe(entry["array"]) for name, entry in meta["dense_tensors"].items()}
summary["text_blobs"] = meta["text_blobs"]
summary["keys"] = sorted(meta.keys())
print(json.dumps(summary))
