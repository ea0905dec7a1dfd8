"""".vez caches for the reader tests, written by the independent numpy writer: one well-formed
cache and crafted ones whose header or metadata is wrong in one way each.

usage: vez_cache_fixtures.py OUT_DIR LIBGGML_BASE
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from vez_file import Writer  # noqa: E402

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


# A well-formed cache: an exact Q8_0-style record, a record with older k-quant key and null
# biases, dense arrays and text blobs.
good = Writer()
rows, cols = 2, 64
q = np.random.default_rng(1).integers(-128, 128, size=(rows, cols), dtype=np.int64)
d = np.array([[0.5, 0.25], [2.0, 1.0]], dtype=np.float32)
packed = (q + 128).astype(np.uint8).reshape(rows, cols // 4, 4)
words = (packed[..., 0].astype(np.uint32) | packed[..., 1].astype(np.uint32) << 8 |
         packed[..., 2].astype(np.uint32) << 16 | packed[..., 3].astype(np.uint32) << 24)
blocks = np.zeros((rows, cols // 32, 34), dtype=np.uint8)
blocks[:, :, :2] = d.astype(np.float16).view(np.uint8).reshape(rows, cols // 32, 2)
blocks[:, :, 2:] = q.astype(np.int8).view(np.uint8).reshape(rows, cols // 32, 32)
good.affine_tensor("blk.0.w", rows, cols, 32, 8, words, d, biases=-128 * d, exact=True, q8_0_blocks=blocks)
good.affine_tensor("old", 1, 256, 32, 4, np.zeros((1, 32), np.uint32), np.ones((1, 8), np.float16),
                   k_quant_blocks=np.zeros((1, 1, 144), np.uint8))
good.affine_tensor("q4", 1, 32, 32, 4, np.zeros((1, 4), np.uint32), np.ones((1, 1), np.float32),
                   k_quant_blocks=np.zeros((1, 1, 18), np.uint8), k_quant_type="q4_0")
good.dense_tensor("a", np.arange(6, dtype=np.float32).reshape(2, 3))
good.dense_tensor("B", np.array([1, 2, 3], dtype=np.uint8))
good.dense_tensor("scalar", np.array(7, dtype=np.uint32))
good.dense_tensor("half", np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float16))
good.dense_tensor("empty", np.zeros((0, 4), dtype=np.float32))
good.blobs["qwen35/config.json"] = '{"hidden_size": 8}'
good.blobs["b"] = "text \u00e9"


def older_key(meta):
    record = meta["affine_tensors"]["old"]
    record["llama_q4_k_blocks"] = record.pop("llama_k_quant_blocks")
    record.pop("llama_k_quant_type")
    return meta


good.write(path("good.vez"), older_key)

# Each crafted cache: (file name, change to the metadata document).
base = Writer()
base.dense_tensor("d", np.zeros((2, 3), dtype=np.float16))
base.affine_tensor("w", 2, 32, 32, 8, np.zeros((2, 8), np.uint32), np.ones((2, 1), np.float32))


def dense_ref(meta):
    return meta["dense_tensors"]["d"]["array"]


def affine(meta):
    return meta["affine_tensors"]["w"]


def edit(fn):
    def apply(meta):
        fn(meta)
        return meta
    return apply


crafted = {
    "format.vez": lambda m: m.update(format="other"),
    "version_double.vez": lambda m: m.update(version=1.0),
    "version_two.vez": lambda m: m.update(version=2),
    "empty_doc.vez": lambda m: [m.pop(k) for k in ("affine_tensors", "dense_tensors", "text_blobs")],
    "nbytes13.vez": lambda m: dense_ref(m).update(nbytes=13),
    "dtype_int32.vez": lambda m: dense_ref(m).update(dtype="int32"),
    "negative_extent.vez": lambda m: dense_ref(m).update(shape=[-1]),
    "rows_double.vez": lambda m: affine(m).update(rows=4.0),
    "rows_negative.vez": lambda m: affine(m).update(rows=-4),
    "no_exact.vez": lambda m: affine(m).pop("exact_gguf_q8_0"),
    "no_scales.vez": lambda m: affine(m).pop("scales"),
    "blob_number.vez": lambda m: m["text_blobs"].update(x=5),
    # 2^32 * 2^32 bytes wrap to 0 in 64-bit arithmetic: must not pass as an empty array.
    "overflow.vez": lambda m: dense_ref(m).update(shape=[1 << 32, 1 << 32], dtype="uint8", nbytes=0),
    "overflow_width.vez": lambda m: dense_ref(m).update(shape=[1 << 62], dtype="float32", nbytes=0),
    # Passes validation, but no MLX array can have this shape.
    "mlx_range.vez": lambda m: dense_ref(m).update(shape=[2147483648, 0], nbytes=0),
    "past_end.vez": lambda m: dense_ref(m).update(offset=dense_ref(m)["offset"] + 1 << 20),
    "rank2_blocks.vez": lambda m: affine(m).update(llama_k_quant_blocks=dict(dense_ref(m)), llama_k_quant_type="q6_K"),
}
for name, change in crafted.items():
    base.write(path(name), edit(change))

# A dense payload ending exactly at the end of the file: the metadata sits before it.
with open(path("good.vez"), "rb") as f:
    blob = bytearray(f.read())


def header(data):
    return list(struct.unpack("<QQQQQQ", bytes(data[16:64])))


def set_header(data, values):
    data[16:64] = struct.pack("<QQQQQQ", *values)


def variant(name, fn):
    data = bytearray(blob)
    fn(data)
    with open(path(name), "wb") as f:
        f.write(bytes(data))


variant("small.vez", lambda b: b.__delitem__(slice(63, None)))
variant("magic.vez", lambda b: b.__setitem__(13, 1))
variant("header_version.vez", lambda b: set_header(b, [2] + header(b)[1:]))
variant("meta_past_end.vez", lambda b: set_header(b, header(b)[:2] + [header(b)[2] + 1] + header(b)[3:]))
variant("data_past_end.vez", lambda b: set_header(b, header(b)[:4] + [len(b)] + header(b)[5:]))
variant("empty_meta.vez", lambda b: (b.__delitem__(slice(64, None)), set_header(b, [1, 64, 0, 64, 0, 0])))

end = Writer()
end.data += b"\0" * 64
payload = np.arange(4, dtype=np.float32).tobytes()
meta = {"format": "mlx_cpp_inference.affine_cache", "version": 1,
        "dense_tensors": {"tail": {"array": {"offset": 0, "nbytes": 16, "shape": [4], "dtype": "float32"}}}}
text = json.dumps(meta).encode()
size = 64 + len(text) + 16
meta["dense_tensors"]["tail"]["array"]["offset"] = size - 16
text = json.dumps(meta).encode()
size = 64 + len(text) + 16
meta["dense_tensors"]["tail"]["array"]["offset"] = size - 16
text = json.dumps(meta).encode()
assert 64 + len(text) + 16 == size
with open(path("payload_at_end.vez"), "wb") as f:
    f.write(b"VEZ_AFFINE_V1\0\0\0" + struct.pack("<QQQQQQ", 1, 64, len(text), 64, 0, 0) + text + payload)
