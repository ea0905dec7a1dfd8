"""A GGUF model with one matrix of every block type the loaders handle, and a ".vez" cache whose
entries disagree with it, for the quantised-matrix loader and GGUF export tests.

usage: gguf_matrix_fixtures.py OUT_DIR LIBGGML_BASE
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from model_files import ARRAY, F32, STRING, bf16_bits, quantize, write_gguf  # noqa: E402
from vez_file import Writer  # noqa: E402

out, lib = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(3)


def q(type_name, rows, cols):
    return quantize(lib, type_name, rng.standard_normal((rows, cols)).astype(np.float32))


# A Q8_0 matrix [2, 32] whose first block has d = 0.5 and q0 = -3.
exact = bytearray(q("q8_0", 2, 32))
exact[0:2] = np.float16(0.5).tobytes()
exact[2] = np.int8(-3).view(np.uint8)

tensors = [
    ("exact", "q8_0", [2, 32], bytes(exact)),
    ("w", "q8_0", [4, 64], q("q8_0", 4, 64)),
    ("q40", "q4_0", [2, 64], q("q4_0", 2, 64)),
    ("q41", "q4_1", [2, 64], q("q4_1", 2, 64)),
    ("k4", "q4_K", [2, 256], q("q4_K", 2, 256)),
    ("k5", "q5_K", [2, 256], q("q5_K", 2, 256)),
    ("k6", "q6_K", [3, 512], q("q6_K", 3, 512)),
    ("iq4", "iq4_xs", [2, 256], q("iq4_xs", 2, 256)),
    ("q2", "q2_K", [2, 256], q("q2_K", 2, 256)),
    ("vec", "q8_0", [64], q("q8_0", 1, 64)),
    ("blk.3.ffn_up.weight", "q4_K", [2, 256], q("q4_K", 2, 256)),
    ("blk.3.attn_q.weight", "q4_K", [2, 256], q("q4_K", 2, 256)),
    ("blk.3.attn_k.weight", "q8_0", [2, 64], q("q8_0", 2, 64)),
    ("norm", "f32", [64], rng.standard_normal(64).astype(np.float32).tobytes()),
    ("emb", "f16", [2, 64], rng.standard_normal((2, 64)).astype(np.float16).tobytes()),
    ("bemb", "bf16", [2, 32], bf16_bits(rng.standard_normal((2, 32))).tobytes()),
    ("ids", "i32", [4], np.arange(4, dtype=np.int32).tobytes()),
    # More rows than one conversion chunk holds.
    ("tall", "q4_0", [4100, 32], q("q4_0", 4100, 32)),
]
write_gguf(os.path.join(out, "model.gguf"), [("general.type", STRING, "model")], tensors)

adapter_kvs = [("general.type", STRING, "adapter"), ("adapter.type", STRING, "lora"),
               ("adapter.lora.alpha", F32, 16.0)]
lora = [("blk.0.attn_q.weight.lora_a", "f32", [4, 64], np.ones((4, 64), np.float32).tobytes())]
write_gguf(os.path.join(out, "adapter.gguf"), adapter_kvs, lora)
write_gguf(os.path.join(out, "adapter_no_alpha.gguf"), adapter_kvs[:2], lora)
write_gguf(os.path.join(out, "adapter_not_lora.gguf"), [adapter_kvs[0], ("adapter.type", STRING, "ia3")], lora)

cache = Writer()
# "w" cached as 4-bit: incompatible with exact Q8_0 loading.
cache.affine_tensor("w", 4, 64, 32, 4, np.zeros((4, 8), np.uint32), np.ones((4, 2), np.float32),
                    biases=np.zeros((4, 2), np.float32))
# "exact" cached with the wrong row count.
cache.affine_tensor("exact", 3, 32, 32, 8, np.zeros((3, 8), np.uint32), np.ones((3, 1), np.float32))
# "blk.3.attn_k.weight" cached compatibly: the loader must return it without reading GGUF data.
cache.affine_tensor("blk.3.attn_k.weight", 2, 64, 32, 8, np.full((2, 16), 7, np.uint32),
                    np.ones((2, 2), np.float32), biases=np.zeros((2, 2), np.float32))
cache.write(os.path.join(out, "cache.vez"))

# Safetensors models for the safetensors export and for appending to a GGUF export.
from model_files import write_safetensors  # noqa: E402

st = os.path.join(out, "st")
os.makedirs(st, exist_ok=True)
write_safetensors(os.path.join(st, "model.safetensors"), {
    "w": rng.standard_normal((4, 64)).astype(np.float16),
    "wide": rng.standard_normal((8, 100)).astype(np.float16),
    "bias": rng.standard_normal(64).astype(np.float32),
    "cube": rng.standard_normal((2, 2, 32)).astype(np.float32),
    "ids": np.arange(3, dtype=np.int64),
    "norm.weight": rng.standard_normal(64).astype(np.float32),
    "b16": ("BF16", bf16_bits(rng.standard_normal((2, 32)))),
    "f32w": rng.standard_normal((2, 32)).astype(np.float32),
})
append = os.path.join(out, "append")
os.makedirs(append, exist_ok=True)
write_safetensors(os.path.join(append, "model.safetensors"), {
    "norm": np.ones(64, dtype=np.float32),
    "extra.weight": np.ones((2, 2), dtype=np.float16),
    "extra.ids": np.arange(2, dtype=np.int32),
})
