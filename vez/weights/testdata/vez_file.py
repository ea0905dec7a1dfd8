"""An independent writer and reader of the ".vez" weight cache layout, for tests.

Layout: a 64-byte header (b"VEZ_AFFINE_V1" padded with zeros to 16 bytes, then little-endian
u64 version, metadata offset, metadata length, data offset, data length, reserved), array
payloads each starting at a multiple of 64, then the metadata JSON (keys sorted, compact).
"""
import copy
import json
import struct

import numpy as np

MAGIC = b"VEZ_AFFINE_V1\0\0\0"
DTYPES = {"uint8": np.uint8, "uint32": np.uint32, "float16": np.float16, "float32": np.float32}


def _dtype_name(array):
    if isinstance(array, tuple):  # ("bfloat16", uint16 bit patterns)
        return array[0], array[1]
    for name, dtype in DTYPES.items():
        if array.dtype == dtype:
            return name, array
    raise ValueError(array.dtype)


class Writer:
    def __init__(self):
        self.data = bytearray(64)
        self.affine = {}
        self.dense = {}
        self.blobs = {}

    def add_array(self, array):
        name, values = _dtype_name(array)
        self.data += b"\0" * ((-len(self.data)) % 64)
        offset = len(self.data)
        raw = np.ascontiguousarray(values).tobytes()
        self.data += raw
        return {"offset": offset, "nbytes": len(raw), "shape": list(values.shape), "dtype": name}

    def dense_tensor(self, name, array):
        self.dense[name] = {"array": self.add_array(array)}

    def affine_tensor(self, name, rows, cols, group_size, bits, packed_weight, scales, biases=None,
                      mode="affine", exact=False, q8_0_blocks=None, k_quant_blocks=None, k_quant_type=None):
        self.affine[name] = {
            "rows": rows, "cols": cols, "group_size": group_size, "bits": bits, "mode": mode,
            "exact_gguf_q8_0": exact,
            "packed_weight": self.add_array(packed_weight), "scales": self.add_array(scales),
            "biases": None if biases is None else self.add_array(biases),
            "llama_q8_0_blocks": None if q8_0_blocks is None else self.add_array(q8_0_blocks),
            "llama_k_quant_blocks": None if k_quant_blocks is None else self.add_array(k_quant_blocks),
            "llama_k_quant_type": k_quant_type if k_quant_blocks is not None else None,
        }

    def write(self, path, metadata_override=None):
        payload_end = len(self.data)
        self.data += b"\0" * ((-len(self.data)) % 64)
        meta = {"format": "mlx_cpp_inference.affine_cache", "version": 1, "source_path": "numpy",
                "runtime": "numpy", "alignment": 64, "affine_tensors": self.affine,
                "dense_tensors": self.dense, "text_blobs": self.blobs}
        if metadata_override is not None:
            meta = metadata_override(copy.deepcopy(meta))
        text = json.dumps(meta, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        meta_offset = len(self.data)
        header = MAGIC + struct.pack("<QQQQQQ", 1, meta_offset, len(text), 64, payload_end - 64, 0)
        self.data[0:64] = header
        with open(path, "wb") as f:
            f.write(bytes(self.data) + text)


def read(path):
    """The metadata document and a function mapping an array reference to a numpy array."""
    blob = open(path, "rb").read()
    assert blob[:16] == MAGIC, blob[:16]
    version, meta_offset, meta_length, data_offset, data_length, _ = struct.unpack("<QQQQQQ", blob[16:64])
    assert version == 1 and data_offset == 64
    meta = json.loads(blob[meta_offset:meta_offset + meta_length])
    assert meta_offset + meta_length == len(blob)

    def array(ref):
        dtype = np.uint16 if ref["dtype"] == "bfloat16" else DTYPES[ref["dtype"]]
        assert ref["offset"] % 64 == 0
        raw = blob[ref["offset"]:ref["offset"] + ref["nbytes"]]
        return np.frombuffer(raw, dtype=dtype).reshape(ref["shape"])

    return meta, array
