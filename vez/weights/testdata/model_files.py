"""Writers of the published GGUF v3 and safetensors layouts for tests, with numpy.

Block-quantised GGUF payloads come from ggml's own quantiser (libggml-base, through ctypes), so
the reader is tested against the bytes ggml itself produces.
"""
import ctypes
import json
import struct

import numpy as np

GGML_TYPES = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q8_0": 8, "q2_K": 10, "q4_K": 12,
              "q5_K": 13, "q6_K": 14, "iq4_xs": 23, "i32": 26, "bf16": 30}
# (values per block, bytes per block)
BLOCKS = {"q4_0": (32, 18), "q4_1": (32, 20), "q8_0": (32, 34), "q2_K": (256, 84), "q4_K": (256, 144),
          "q5_K": (256, 176), "q6_K": (256, 210), "iq4_xs": (256, 136)}

# GGUF metadata value types
U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 = range(13)
SCALAR_FORMATS = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i", F32: "<f",
                  BOOL: "<?", U64: "<Q", I64: "<q", F64: "<d"}

_ggml = None


def ggml(lib_path):
    global _ggml
    if _ggml is None:
        _ggml = ctypes.CDLL(lib_path)
        _ggml.ggml_quantize_chunk.restype = ctypes.c_size_t
        _ggml.ggml_quantize_chunk.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64,
                                              ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p]
    return _ggml


def quantize(lib_path, type_name, matrix):
    """ggml blocks of a float32 [rows, cols] matrix."""
    matrix = np.ascontiguousarray(matrix, dtype=np.float32)
    rows, cols = matrix.shape
    per_block, block_bytes = BLOCKS[type_name]
    out = np.zeros(rows * (cols // per_block) * block_bytes, dtype=np.uint8)
    written = ggml(lib_path).ggml_quantize_chunk(GGML_TYPES[type_name], matrix.ctypes.data, out.ctypes.data,
                                                 0, rows, cols, None)
    assert written == out.size, (written, out.size)
    return out.tobytes()


def gguf_string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(data)) + data


def gguf_value(vtype, value):
    if vtype == STRING:
        return gguf_string(value)
    if vtype == ARRAY:
        element_type, items = value
        parts = [struct.pack("<IQ", element_type, len(items))]
        parts.extend(gguf_value(element_type, item) for item in items)
        return b"".join(parts)
    return struct.pack(SCALAR_FORMATS[vtype], value)


def write_gguf(path, kvs, tensors, version=3, alignment=32, magic=b"GGUF"):
    """kvs: list of (key, type, value); tensors: list of (name, type_name, shape outermost first,
    payload bytes). Payloads are laid out in order, each padded to the alignment, as ggml expects."""
    parts = [magic + struct.pack("<IQQ", version, len(tensors), len(kvs))]
    for key, vtype, value in kvs:
        parts.append(gguf_string(key) + struct.pack("<I", vtype) + gguf_value(vtype, value))
    head = b"".join(parts)
    offset = 0
    data = b""
    for name, type_name, shape, payload in tensors:
        ggml_shape = list(reversed(shape))
        head += gguf_string(name) + struct.pack("<I", len(ggml_shape))
        head += b"".join(struct.pack("<Q", n) for n in ggml_shape)
        head += struct.pack("<IQ", GGML_TYPES[type_name], offset)
        padded = payload + b"\0" * ((-len(payload)) % alignment)
        data += padded
        offset += len(padded)
    head += b"\0" * ((-len(head)) % alignment)
    with open(path, "wb") as f:
        f.write(head + data)


def write_safetensors(path, tensors, metadata=None, raw_header=None):
    """tensors: dict name -> numpy array (bfloat16 as ("BF16", uint16 array))."""
    header = {}
    data = b""
    for name, value in tensors.items():
        if isinstance(value, tuple):
            dtype, array = value
        else:
            array = value
            dtype = {np.dtype("float32"): "F32", np.dtype("float16"): "F16", np.dtype("int64"): "I64",
                     np.dtype("int32"): "I32", np.dtype("uint8"): "U8", np.dtype("bool"): "BOOL"}[array.dtype]
        raw = np.ascontiguousarray(array).tobytes()
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    if metadata is not None:
        header["__metadata__"] = metadata
    text = raw_header if raw_header is not None else json.dumps(header)
    blob = text.encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(blob)) + blob + data)


def bf16_bits(array):
    """Round float32 values to bfloat16 bit patterns (nearest even)."""
    bits = np.ascontiguousarray(array, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)
