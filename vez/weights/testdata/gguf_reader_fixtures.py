"""GGUF files for the reader tests: one well-formed model and crafted bad ones.

usage: gguf_reader_fixtures.py OUT_DIR LIBGGML_BASE
"""
import os
import sys

import numpy as np

from model_files import *  # noqa: F401,F403

out, lib = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)

q8 = rng.standard_normal((2, 64)).astype(np.float32)
q8_blocks = quantize(lib, "q8_0", q8)
# ggml's own dequantisation of the blocks: scale times each int8
blocks = np.frombuffer(q8_blocks, dtype=np.uint8).reshape(2, 2, 34)
scales = blocks[:, :, :2].copy().view(np.float16).astype(np.float32)
values = blocks[:, :, 2:].view(np.int8).astype(np.float32)
(values * scales).reshape(2, 64).astype(np.float32).tofile(os.path.join(out, "q8_0.f32"))

f32 = np.arange(12, dtype=np.float32).reshape(3, 4)
f16 = np.array([[1.5, -2], [0.25, 65504]], dtype=np.float16)
q4k = rng.standard_normal((2, 256)).astype(np.float32)

kvs = [
    ("general.architecture", STRING, "qwen35"),
    ("u32.max", U32, 4294967295),
    ("i8.neg", I8, -1),
    ("f32.key", F32, 0.5),
    ("bool.key", BOOL, True),
    ("i32.array", ARRAY, (I32, [1, -2, 3])),
    ("u32.array", ARRAY, (U32, [7, 8])),
    ("bool.array", ARRAY, (BOOL, [True, False])),
    ("tokenizer.ggml.tokens", ARRAY, (STRING, ["a", "b", "a"])),
]
tensors = [
    ("q8", "q8_0", [2, 64], q8_blocks),
    ("f32", "f32", [3, 4], f32.tobytes()),
    ("f16", "f16", [2, 2], f16.tobytes()),
    ("bf16", "bf16", [2], bf16_bits(np.array([1.0, -3.0])).tobytes()),
    ("i32", "i32", [3], np.array([1, 2, 3], dtype=np.int32).tobytes()),
    ("q4k", "q4_K", [2, 256], quantize(lib, "q4_K", q4k)),
    ("cube", "f32", [2, 2, 2], np.zeros(8, dtype=np.float32).tobytes()),
]
write_gguf(os.path.join(out, "model.gguf"), kvs, tensors)

small = [("t", "f32", [4], np.ones(4, dtype=np.float32).tobytes())]
write_gguf(os.path.join(out, "v2.gguf"), [], small, version=2)
write_gguf(os.path.join(out, "magic.gguf"), [], small, magic=b"GGUX")
write_gguf(os.path.join(out, "nested.gguf"), [("n", ARRAY, (ARRAY, []))], small)
# A table whose last tensor claims bytes beyond the end of the file.
write_gguf(os.path.join(out, "short.gguf"), [], [("big", "f32", [64, 64], np.zeros(64 * 64, np.float32).tobytes()),
                                                 ("q", "q8_0", [64, 64], quantize(lib, "q8_0", np.ones((64, 64))))])
with open(os.path.join(out, "short.gguf"), "r+b") as f:
    f.truncate(os.path.getsize(os.path.join(out, "short.gguf")) - 4096)
# Extents whose product overflows 64 bits.
write_gguf(os.path.join(out, "overflow.gguf"), [], [("t", "f32", [1 << 32, 1 << 32], b"")])
# A tensor name with a NUL byte: ggml hands the name out as a C string, so its reading of the
# table ("ab") disagrees with the bytes in the file ("ab\0c").
write_gguf(os.path.join(out, "nulname.gguf"), [], [(b"ab\0c", "f32", [4], np.ones(4, dtype=np.float32).tobytes())])
