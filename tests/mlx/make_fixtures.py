"""Reference results for the array layer's operation tests, computed with numpy.

Usage: make_fixtures.py FAMILY OUT.json

Each case names an operation, its inputs (dtype, shape and the raw little-endian bytes in hex,
so that NaN, infinities and half-precision bit patterns survive exactly), its parameters and
the expected result with a comparison mode:
  exact       bit-for-bit equal (any NaN matches any NaN)
  ulp N       within N units in the last place of the result's float type
  close R A   |got - want| <= A + R * |want|, compared in float64
  partition K element K equal, and the elements before it equal as a multiset (per last-axis row)

numpy has no bfloat16: bfloat16 data is carried as uint16 bit patterns, made from float32 by
rounding to nearest even, and bfloat16 results are the float32 result rounded the same way.
Type promotion follows the layer's table (a float type always wins over an integer type).
"""

import json
import math
import sys
import warnings

import numpy as np

RNG = np.random.default_rng(20261217)
warnings.filterwarnings("ignore")
FLOATS = ("float32", "float16", "bfloat16")


# ---- bfloat16 helpers ----

def to_bf16_bits(x32):
    """float32 array -> uint16 bfloat16 bits, rounded to nearest even."""
    b = np.asarray(x32, dtype=np.float32).view(np.uint32).astype(np.uint64)
    nan = np.isnan(np.asarray(x32, dtype=np.float32))
    s16 = np.uint64(16)
    rounded = ((b + np.uint64(0x7FFF) + ((b >> s16) & np.uint64(1))) >> s16).astype(np.uint16)
    quiet = ((b >> s16) | np.uint64(0x40)).astype(np.uint16)
    return np.where(nan, quiet, rounded)


def bf16_to_f32(bits):
    wide = np.asarray(bits, dtype=np.uint16).astype(np.uint32)
    return np.asarray(wide << np.uint32(16), dtype=np.uint32).view(np.float32)


class Val:
    """A typed value: numpy data plus the layer's dtype name (bfloat16 held as float32 values
    that are exactly representable in bfloat16)."""

    def __init__(self, data, dtype):
        self.dtype = dtype
        if dtype == "bfloat16":
            self.data = bf16_to_f32(to_bf16_bits(np.asarray(data, dtype=np.float32)))
        elif dtype == "bool":
            self.data = np.asarray(data).astype(np.bool_)
        else:
            self.data = np.asarray(data).astype(dtype)

    def encode(self):
        if self.dtype == "bfloat16":
            raw = to_bf16_bits(self.data).tobytes()
        else:
            raw = np.ascontiguousarray(self.data).astype(self.data.dtype.newbyteorder("<")).tobytes()
        return {"dtype": self.dtype, "shape": list(self.data.shape), "hex": raw.hex()}


def np_compute_type(dtype):
    return "float32" if dtype == "bfloat16" else dtype


KIND = {"bool": "b", "uint8": "u", "uint16": "u", "uint32": "u", "uint64": "u", "int8": "i", "int16": "i",
        "int32": "i", "int64": "i", "float16": "f", "float32": "f", "float64": "f", "bfloat16": "f"}
SIZE = {"bool": 1, "uint8": 1, "uint16": 2, "uint32": 4, "uint64": 8, "int8": 1, "int16": 2, "int32": 4,
        "int64": 8, "float16": 2, "float32": 4, "float64": 8, "bfloat16": 2}


def promote(a, b):
    if a == b:
        return a
    ka, kb = KIND[a], KIND[b]
    if ka == "b":
        return b
    if kb == "b":
        return a
    if ka == "f" and kb == "f":
        if "float64" in (a, b):
            return "float64"
        return "float32"
    if ka == "f":
        return a
    if kb == "f":
        return b
    if ka == kb:
        return a if SIZE[a] >= SIZE[b] else b
    u, s = (a, b) if ka == "u" else (b, a)
    if SIZE[s] > SIZE[u]:
        return s
    return {1: "int16", 2: "int32", 4: "int64", 8: "float32"}[SIZE[u]]


def result(data, dtype):
    """Rounds a numpy result (computed in np_compute_type) to the layer's dtype."""
    return Val(np.asarray(data), dtype)


def rand(shape, dtype, low=-4.0, high=4.0):
    if KIND[dtype] == "f":
        return Val(RNG.uniform(low, high, size=shape).astype(np.float32), dtype)
    if dtype == "bool":
        return Val(RNG.integers(0, 2, size=shape), dtype)
    lo = 0 if KIND[dtype] == "u" else int(low)
    return Val(RNG.integers(lo, max(int(high), lo + 1) + 1, size=shape), dtype)


CASES = []


def case(name, op, inputs, expect, mode=("exact",), **params):
    CASES.append({"name": name, "op": op, "inputs": [v.encode() for v in inputs], "params": params,
                  "expect": expect.encode(), "mode": list(mode)})


# ---- conversions ----

def family_convert():
    specials = np.array([0.0, -0.0, 1.0, -1.0, 0.5, 65504.0, 65520.0, 65519.99, 1e-8, 6e-8, 2.0 ** -25,
                         2.0 ** -24 * 1.5, 2.0 ** -14, np.inf, -np.inf, np.nan, 1.0009765625, 1.00048828125,
                         1.00146484375, 3.4e38, 1e-40, 2049.0, 2051.0], dtype=np.float32)
    rnd = (RNG.standard_normal(400) * np.exp2(RNG.integers(-30, 20, 400))).astype(np.float32)
    x32 = np.concatenate([specials, rnd])
    src = Val(x32, "float32")
    case("f32_to_f16", "astype", [src], Val(x32.astype(np.float16), "float16"), dtype="float16")
    case("f32_to_bf16", "astype", [src], Val(x32, "bfloat16"), dtype="bfloat16")
    x64 = np.concatenate([x32.astype(np.float64), RNG.standard_normal(200) * 1000,
                          np.array([1.0 + 2.0 ** -11 + 2.0 ** -40, 1.0 + 2.0 ** -11, 65519.999999])])
    case("f64_to_f16", "astype", [Val(x64, "float64")], Val(x64.astype(np.float16), "float16"), dtype="float16")
    case("f64_to_f32", "astype", [Val(x64, "float64")], Val(x64.astype(np.float32), "float32"), dtype="float32")
    h = np.arange(0, 65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
    case("f16_to_f32_all", "astype", [Val(h, "float16")], Val(h.astype(np.float32), "float32"), dtype="float32")
    bb = np.arange(0, 65536, 7, dtype=np.uint32).astype(np.uint16)
    case("bf16_to_f32", "astype", [Val(bf16_to_f32(bb), "bfloat16")], Val(bf16_to_f32(bb), "float32"),
         dtype="float32")
    ints = np.array([0, 1, -1, 2047, 2049, 4097, 65504, 65519, 65520, 70000, -70000, 2 ** 24 + 1, 2 ** 31 - 1],
                    dtype=np.int64)
    case("i32_to_f16", "astype", [Val(ints, "int32")], Val(ints.astype(np.float16), "float16"), dtype="float16")
    case("i64_to_bf16", "astype", [Val(ints, "int64")], Val(ints.astype(np.float32), "bfloat16"), dtype="bfloat16")
    fin = np.array([0.0, 0.7, -0.7, 1.5, -1.5, 100.9, -100.9, 126.0, 3.0e4], dtype=np.float32)
    for t in ("int8", "int32", "int64", "uint8", "uint32", "bool"):
        vals = fin if t not in ("int8", "uint8") else fin[:7]
        if KIND[t] == "u":
            vals = np.abs(vals)
        case("f32_to_" + t, "astype", [Val(vals, "float32")], Val(vals.astype(t if t != "bool" else np.bool_), t),
             dtype=t)
    iv = np.array([0, 1, 127, 200, 255, 300, -1, -129, 70000], dtype=np.int64)
    for t in ("uint8", "int8", "int16", "uint32", "bool", "float32"):
        case("i64_to_" + t, "astype", [Val(iv, "int64")], Val(iv.astype(t if t != "bool" else np.bool_), t), dtype=t)


# ---- elementwise ----

SHAPE_PAIRS = [((3, 4), (3, 4)), ((2, 1, 4), (3, 1)), ((), (5,)), ((4, 1), (1, 4)), ((2, 3), ())]


def binary_ref(op, x, y, t):
    """x, y in the computation type of t; returns numpy data in that type."""
    with np.errstate(all="ignore"):
        if op == "add":
            return x + y
        if op == "subtract":
            return x - y
        if op == "multiply":
            return x * y
        if op == "divide":
            return x / y
        if op == "maximum":
            return np.maximum(x, y)
        if op == "minimum":
            return np.minimum(x, y)
        if op == "power":
            return np.power(x, y)
        if op == "floor_divide":
            return np.floor_divide(x, y)
        if op == "remainder":
            return np.remainder(x, y)
        if op == "arctan2":
            return np.arctan2(x, y)
        if op == "logaddexp":
            return np.logaddexp(x, y)
        cmp = {"equal": np.equal, "not_equal": np.not_equal, "greater": np.greater, "greater_equal": np.greater_equal,
               "less": np.less, "less_equal": np.less_equal, "logical_and": np.logical_and,
               "logical_or": np.logical_or}
        return cmp[op](x, y)


def family_binary():
    ops_float = ["add", "subtract", "multiply", "divide", "maximum", "minimum", "power", "floor_divide", "remainder",
                 "equal", "not_equal", "greater", "greater_equal", "less", "less_equal", "logical_and", "logical_or",
                 "arctan2", "logaddexp"]
    exact_ops = {"add", "subtract", "multiply", "divide", "maximum", "minimum", "floor_divide", "remainder", "equal",
                 "not_equal", "greater", "greater_equal", "less", "less_equal", "logical_and", "logical_or"}
    type_pairs = [("float32", "float32"), ("float16", "float16"), ("bfloat16", "bfloat16"), ("int32", "int32"),
                  ("float16", "int32"), ("uint8", "int8"), ("float16", "bfloat16"), ("int64", "uint8"),
                  ("uint32", "int32"), ("bool", "float32"), ("float64", "float32")]
    for op in ops_float:
        for ta, tb in type_pairs:
            t = promote(ta, tb)
            out_t = t
            if op == "divide" and KIND[t] != "f":
                out_t = "float32"
            if op in ("arctan2", "logaddexp") and KIND[t] != "f":
                continue
            if op in ("floor_divide", "remainder", "power") and t == "bool":
                continue
            for sa, sb in SHAPE_PAIRS[:3] if (ta, tb) != ("float32", "float32") else SHAPE_PAIRS:
                a = rand(sa, ta)
                b = rand(sb, tb, low=1 if op in ("floor_divide", "remainder", "power") and KIND[t] != "f" else -4)
                if op == "power":
                    a = rand(sa, ta, low=0.5 if KIND[ta] == "f" else 0, high=3)
                    b = rand(sb, tb, low=-2 if KIND[tb] == "f" else 0, high=3)
                ct = np_compute_type(out_t)
                x = a.data.astype(np_compute_type(t)).astype(ct)
                y = b.data.astype(np_compute_type(t)).astype(ct)
                if op in ("floor_divide", "remainder") and KIND[t] != "f":
                    y = np.where(y == 0, 1, y).astype(ct)
                    b = Val(y.astype(np_compute_type(tb)) if KIND[tb] != "f" else y, tb)
                    y = b.data.astype(ct)
                ref = binary_ref(op, x, y, out_t)
                if ref.dtype == np.bool_:
                    exp = Val(ref, "bool")
                else:
                    exp = result(ref, out_t)
                mode = ("exact",) if op in exact_ops or KIND[out_t] != "f" else ("ulp", 2)
                if op == "power" and KIND[out_t] == "f":
                    mode = ("ulp", 2)
                case("%s_%s_%s_%s_%s" % (op, ta, tb, "x".join(map(str, sa)), "x".join(map(str, sb))), op, [a, b], exp,
                     mode)


UNARY = {
    "exp": (np.exp, -8, 8), "log": (np.log, 0.01, 50), "log1p": (np.log1p, -0.9, 50), "sqrt": (np.sqrt, 0, 100),
    "rsqrt": (lambda x: 1 / np.sqrt(x), 0.01, 100), "sin": (np.sin, -6, 6), "cos": (np.cos, -6, 6),
    "tanh": (np.tanh, -6, 6), "erf": (np.vectorize(math.erf), -3, 3), "sigmoid": (lambda x: 1 / (1 + np.exp(-x)), -20, 20),
    "softplus": (lambda x: np.logaddexp(0, x), -20, 20), "expm1": (np.expm1, -3, 3), "log2": (np.log2, 0.01, 50),
    "abs": (np.abs, -5, 5), "negative": (np.negative, -5, 5), "square": (np.square, -5, 5), "sign": (np.sign, -5, 5),
    "floor": (np.floor, -5, 5), "ceil": (np.ceil, -5, 5), "round": (np.round, -5, 5),
    "reciprocal": (lambda x: 1 / x, 0.1, 5), "arctan": (np.arctan, -5, 5), "erfinv": (None, -0.99, 0.99),
}


def family_unary():
    # The reference is computed in float64 and rounded once, so it is correctly rounded; the
    # layer's float32 result must be within one float32 ulp of it (one unit of the 16-bit type
    # after that type's rounding).
    exact = {"abs", "negative", "square", "sqrt", "sign", "floor", "ceil", "round"}
    for name, (fn, lo, hi) in UNARY.items():
        for t in FLOATS:
            shape = (3, 17)
            a = rand(shape, t, lo, hi)
            x64 = a.data.astype(np.float64)
            if name == "erfinv":
                # Inverse of erf by bisection in float64.
                lo_, hi_ = np.full_like(x64, -6.0), np.full_like(x64, 6.0)
                erf = np.vectorize(math.erf)
                for _ in range(80):
                    mid = (lo_ + hi_) / 2
                    below = erf(mid) < x64
                    lo_, hi_ = np.where(below, mid, lo_), np.where(below, hi_, mid)
                ref64 = (lo_ + hi_) / 2
            else:
                ref64 = fn(x64)
            if name == "round":
                ref64 = np.round(a.data.astype(np.float32)).astype(np.float64)
            ref32 = ref64.astype(np.float32)
            if name in ("sqrt", "square") and t == "float16":
                exp = Val(fn(a.data.astype(np.float16)), "float16")  # numpy's own float16 op
            else:
                exp = result(ref32, t) if t != "float16" else Val(ref32.astype(np.float16), "float16")
            mode = ("exact",) if name in exact else ("ulp", 1)
            if name == "erfinv":
                mode = ("ulp", 2)
            case("%s_%s" % (name, t), name, [a], exp, mode)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -1.5, 3.0], dtype=np.float32)
    for name, fn in (("isnan", np.isnan), ("isinf", np.isinf), ("isfinite", np.isfinite)):
        for t in FLOATS:
            case("%s_%s" % (name, t), name, [Val(specials, t)], Val(fn(specials), "bool"))
    # Integer inputs of transcendental functions give float32.
    iv = Val(np.arange(1, 9).reshape(2, 4), "int32")
    case("exp_int32", "exp", [iv], Val(np.exp(np.arange(1, 9, dtype=np.float64)).astype(np.float32).reshape(2, 4),
                                       "float32"), ("ulp", 1))
    case("abs_int8", "abs", [Val([-128, -5, 0, 7], "int8")], Val(np.abs(np.array([-128, -5, 0, 7], np.int8)), "int8"))
    x = rand((4, 5), "float32", -6, 6)
    case("clip_both", "clip", [x, Val(-1.0, "float32"), Val(2.5, "float32")], Val(np.clip(x.data, -1, 2.5), "float32"))
    case("clip_low_only", "clip", [x, Val(-1.0, "float32")], Val(np.maximum(x.data, -1), "float32"))
    r = Val([0.5, 1.5, 2.5, -0.5, -1.5, 1.2345, 2.675], "float32")
    case("round_half_even", "round", [r], Val(np.round(r.data), "float32"))
    case("round_decimals", "round", [r], Val(np.round(r.data, 2), "float32"), decimals=2)


# ---- reductions ----

def family_reduce():
    shapes_axes = [((4, 6), [1], False), ((4, 6), [0], True), ((2, 3, 5), [0, 2], False), ((2, 3, 5), [], None),
                   ((7,), [0], False), ((3, 1, 4), [1], True)]
    for t in ("float32", "float16", "bfloat16", "int32"):
        for shape, axes, keep in shapes_axes:
            a = rand(shape, t, -3, 3)
            x = a.data.astype(np.float64)
            ax = tuple(axes) if axes else None
            kd = bool(keep)
            sfx = "%s_%s_%s_%s" % (t, "x".join(map(str, shape)), "-".join(map(str, axes)) or "all", kd)
            params = {"axes": axes, "keepdims": kd, "all": not axes}
            tol = ("close", 2e-6, 1e-6) if t in ("float32", "int32") else ("close", 8e-3, 8e-3)
            sum_t = t
            case("sum_" + sfx, "sum", [a], result(x.sum(axis=ax, keepdims=kd), sum_t), tol, **params)
            mean_t = t if KIND[t] == "f" else "float32"
            case("mean_" + sfx, "mean", [a], result(x.mean(axis=ax, keepdims=kd), mean_t), tol, **params)
            case("max_" + sfx, "max", [a], result(x.max(axis=ax, keepdims=kd), t), ("exact",), **params)
            case("min_" + sfx, "min", [a], result(x.min(axis=ax, keepdims=kd), t), ("exact",), **params)
            case("prod_" + sfx, "prod", [a], result(x.prod(axis=ax, keepdims=kd), t),
                 tol if KIND[t] == "f" else ("exact",), **params)
            case("var_" + sfx, "var", [a], result(x.var(axis=ax, keepdims=kd), mean_t), tol, **params)
            lse = np.log(np.exp(x - x.max(axis=ax, keepdims=True)).sum(axis=ax, keepdims=True)) + x.max(axis=ax, keepdims=True)
            if not kd:
                lse = lse.reshape(x.max(axis=ax, keepdims=False).shape)
            case("logsumexp_" + sfx, "logsumexp", [a], result(lse, mean_t), tol, **params)
            if len(axes) <= 1 and axes:
                case("argmax_" + sfx, "argmax", [a], Val(np.argmax(x, axis=axes[0], keepdims=kd), "uint32"), ("exact",),
                     axis=axes[0], keepdims=kd)
                case("argmin_" + sfx, "argmin", [a], Val(np.argmin(x, axis=axes[0], keepdims=kd), "uint32"), ("exact",),
                     axis=axes[0], keepdims=kd)
                e = np.exp(x - x.max(axis=axes[0], keepdims=True))
                sm = e / e.sum(axis=axes[0], keepdims=True)
                case("softmax_" + sfx, "softmax", [a], result(sm, mean_t),
                     ("close", 1e-6, 1e-7) if mean_t == "float32" else ("close", 8e-3, 1e-3), axes=axes,
                     precise=t == "float16")
                for rev in (False, True):
                    for inc in (True, False):
                        xs = np.flip(x, axes[0]) if rev else x
                        cs = np.cumsum(xs, axis=axes[0])
                        if not inc:
                            cs = cs - xs
                        if rev:
                            cs = np.flip(cs, axes[0])
                        case("cumsum_%s_%s_%s" % (sfx, rev, inc), "cumsum", [a], result(cs, t), tol, axis=axes[0],
                             reverse=rev, inclusive=inc)
    b = Val(RNG.integers(0, 2, (3, 4)), "bool")
    case("all_bool", "all", [b], Val(b.data.all(axis=1), "bool"), ("exact",), axes=[1], keepdims=False, all=False)
    case("any_bool", "any", [b], Val(b.data.any(axis=0), "bool"), ("exact",), axes=[0], keepdims=False, all=False)
    case("sum_bool", "sum", [b], Val(b.data.sum(), "int32"), ("exact",), axes=[], keepdims=False, all=True)
    n = Val([1.0, np.nan, 3.0], "float32")
    case("max_nan", "max", [n], Val(np.nan, "float32"), ("exact",), axes=[], keepdims=False, all=True)
    case("argmax_nan", "argmax", [n], Val(1, "uint32"), ("exact",), axis=0, keepdims=False)


# ---- shapes ----

def family_shape():
    a = rand((2, 3, 4), "float32")
    d = a.data
    case("reshape", "reshape", [a], Val(d.reshape(4, 6), "float32"), shape=[4, -1])
    case("transpose", "transpose", [a], Val(d.transpose(2, 0, 1), "float32"), axes=[2, 0, 1])
    case("transpose_default", "transpose", [a], Val(d.T, "float32"))
    case("reshape_of_transpose", "reshape_t", [a], Val(d.transpose(1, 0, 2).reshape(3, 8), "float32"))
    case("slice_steps", "slice", [a], Val(d[::-1, 1:, ::2], "float32"), start=[-1, 1, 0], stop=[-3, 3, 4],
         strides=[-1, 1, 2])
    case("slice_clamped", "slice", [a], Val(d[0:5, -10:2, 3:1], "float32"), start=[0, -10, 3], stop=[5, 2, 1],
         strides=[1, 1, 1])
    case("slice_neg_step", "slice", [a], Val(d[:, ::-2, 2::-1], "float32"), start=[0, 2, 2], stop=[2, -4, -5],
         strides=[1, -2, -1])
    u = rand((2, 1, 2), "float16")
    upd = d.copy()
    upd[:, 1:2, 0:4:2] = u.data.astype(np.float32)
    case("slice_update_cast", "slice_update", [a, u], Val(upd, "float32"), start=[0, 1, 0], stop=[2, 2, 4],
         strides=[1, 1, 2])
    b = rand((2, 5, 4), "int32")
    case("concatenate_promote", "concatenate", [a, b], Val(np.concatenate([d, b.data.astype(np.float32)], 1), "float32"),
         axis=1)
    c = rand((2, 3, 4), "float32")
    case("stack_axis2", "stack", [a, c], Val(np.stack([d, c.data], 2), "float32"), axis=2)
    case("stack_neg", "stack", [a, c], Val(np.stack([d, c.data], -1), "float32"), axis=-1)
    case("split_equal_1", "split_part", [a], Val(np.split(d, 2, axis=2)[1], "float32"), num=2, axis=2, part=1)
    case("split_indices_2", "split_part", [b], Val(np.split(b.data, [1, 3], axis=1)[2], "int32"), indices=[1, 3],
         axis=1, part=2)
    e = rand((1, 3, 1), "int64")
    case("squeeze_all", "squeeze", [e], Val(e.data.squeeze(), "int64"))
    case("squeeze_axis", "squeeze", [e], Val(e.data.squeeze(2), "int64"), axes=[2])
    case("expand_dims", "expand_dims", [a], Val(np.expand_dims(d, (0, 3)), "float32"), axes=[0, 3])
    case("broadcast_to", "broadcast_to", [e], Val(np.broadcast_to(e.data, (2, 4, 3, 5)), "int64"), shape=[2, 4, 3, 5])
    case("repeat_axis", "repeat", [a], Val(np.repeat(d, 3, axis=1), "float32"), repeats=3, axis=1)
    case("repeat_flat", "repeat", [b], Val(np.repeat(b.data, 2), "int32"), repeats=2)
    case("tile", "tile", [b], Val(np.tile(b.data, (2, 1, 3)), "int32"), reps=[2, 1, 3])
    case("tile_more_reps", "tile", [e], Val(np.tile(e.data, (2, 1, 1, 2)), "int64"), reps=[2, 1, 1, 2])
    case("pad_constant", "pad", [a], Val(np.pad(d, ((0, 0), (1, 2), (3, 0)), constant_values=7.5), "float32"),
         axes=[1, 2], low=[1, 3], high=[2, 0], value=7.5, pad_mode="constant")
    case("pad_edge", "pad", [b], Val(np.pad(b.data, ((1, 1), (0, 2), (0, 0)), mode="edge"), "int32"), axes=[0, 1],
         low=[1, 0], high=[1, 2], value=0, pad_mode="edge")
    case("flatten_mid", "flatten", [a], Val(d.reshape(2, 12), "float32"), start=1, end=2)
    m = rand((3, 5, 4), "float16")
    for k in (-1, 0, 2):
        case("tril_%d" % k, "tril", [m], Val(np.tril(m.data, k), "float16"), k=k)
        case("triu_%d" % k, "triu", [m], Val(np.triu(m.data, k), "float16"), k=k)
    case("moveaxis", "moveaxis", [a], Val(np.moveaxis(d, 0, -1), "float32"), source=0, destination=-1)
    case("swapaxes", "swapaxes", [a], Val(np.swapaxes(d, 0, 2), "float32"), axis1=0, axis2=2)
    case("arange_float", "arange", [], Val(np.arange(0.5, 3.0, 0.25, dtype=np.float32), "float32"), start=0.5, stop=3.0,
         step=0.25, dtype="float32")
    case("arange_int_neg", "arange", [], Val(np.arange(10, -3, -3), "int32"), start=10, stop=-3, step=-3, dtype="int32")
    case("eye_k", "eye", [], Val(np.eye(3, 5, 1), "float16"), n=3, m=5, k=1, dtype="float16")
    case("tri_k", "tri", [], Val(np.tri(4, 3, -1), "int32"), n=4, m=3, k=-1, dtype="int32")
    case("full_broadcast", "full", [Val([1.5, 2.5, 3.5], "float32")], Val(np.full((2, 3), [1.5, 2.5, 3.5]), "bfloat16"),
         shape=[2, 3], dtype="bfloat16")
    cond = RNG.integers(0, 2, (3, 1)).astype(bool)
    x = rand((2, 3, 4), "float16")
    y = rand((4,), "float32")
    case("where_broadcast", "where", [Val(cond, "bool"), x, y],
         Val(np.where(cond, x.data.astype(np.float32), y.data), "float32"))


# ---- indexing ----

def family_index():
    a = rand((4, 5, 3), "float32")
    d = a.data
    idx = np.array([[0, -1], [3, 2], [1, 1]])
    case("take_axis1", "take", [a, Val(idx, "int32")], Val(np.take(d, idx, axis=1), "float32"), axis=1)
    case("take_flat_int64", "take", [a, Val([5, 59, -60], "int64")], Val(np.take(d, [5, 59, -60]), "float32"))
    v = rand((6,), "bfloat16")
    case("take_bf16_uint8", "take", [v, Val([5, 0, 0], "uint8")], Val(v.data[[5, 0, 0]], "bfloat16"), axis=0)
    ti = RNG.integers(-5, 5, (4, 2, 3))
    case("take_along_axis", "take_along_axis", [a, Val(ti, "int32")], Val(np.take_along_axis(d, ti, 1), "float32"),
         axis=1)
    tb = RNG.integers(0, 3, (1, 5, 2))
    case("take_along_broadcast", "take_along_axis", [a, Val(tb, "int64")],
         Val(np.take_along_axis(d, np.broadcast_to(tb, (4, 5, 2)), 2), "float32"), axis=2)
    pi = np.array([[[2], [0], [4], [1], [3]]] * 4).reshape(4, 5, 1)
    pv = rand((4, 5, 1), "float32")
    out = d.copy()
    np.put_along_axis(out, pi, pv.data, axis=1)
    case("put_along_axis", "put_along_axis", [a, Val(pi, "int32"), pv], Val(out, "float32"), axis=1)
    # scatter rows: a[idx] = updates with slices of one row.
    base = rand((5, 3), "int32")
    rows = np.array([3, 0, -1])
    upd = RNG.integers(-9, 9, (3, 1, 3))
    out = base.data.copy()
    for i, r in enumerate(rows):
        out[r] = upd[i, 0]
    case("scatter_rows", "scatter", [base, Val(rows, "int32"), Val(upd, "int32")], Val(out, "int32"), axes=[0])
    out = base.data.copy()
    rows2 = np.array([1, 1, 4])
    np.add.at(out, rows2, upd[:, 0])
    case("scatter_add_repeat", "scatter_add", [base, Val(rows2, "int32"), Val(upd, "int32")], Val(out, "int32"),
         axes=[0])
    # two index arrays: elementwise positions.
    r_i, c_i = np.array([0, 4, 2]), np.array([2, 0, 1])
    vals = RNG.integers(-9, 9, (3, 1, 1))
    out = base.data.copy()
    out[r_i, c_i] = vals[:, 0, 0]
    case("scatter_points", "scatter", [base, Val(r_i, "int32"), Val(c_i, "int32"), Val(vals, "int32")],
         Val(out, "int32"), axes=[0, 1])


# ---- sorting ----

def family_sort():
    for t in ("float32", "float16", "int32", "uint8", "bfloat16"):
        a = rand((4, 9), t, -5, 5)
        x = a.data
        for axis in (0, 1, -1):
            case("sort_%s_%d" % (t, axis), "sort", [a], Val(np.sort(x, axis=axis), t), axis=axis)
            case("argsort_%s_%d" % (t, axis), "argsort", [a], Val(np.argsort(x, axis=axis, kind="stable"), "uint32"),
                 axis=axis)
        for kth in (0, 4, 8, -2):
            case("partition_%s_%d" % (t, kth), "partition", [a], Val(np.partition(x, kth, axis=1), t),
                 ("partition", kth % 9), kth=kth, axis=1)
            case("argpartition_%s_%d" % (t, kth), "argpartition_values", [a], Val(np.partition(x, kth, axis=1), t),
                 ("partition", kth % 9), kth=kth, axis=1)
        case("topk_%s" % t, "topk", [a], Val(np.sort(x, axis=1)[:, -3:], t), k=3, axis=1)
    nan = Val([3.0, np.nan, -1.0, np.inf, np.nan, 0.0], "float32")
    case("sort_nan_last", "sort", [nan], Val(np.sort(nan.data), "float32"), axis=0)
    case("argsort_nan_last", "argsort", [nan], Val(np.argsort(nan.data, kind="stable"), "uint32"), axis=0)


# ---- matrix products and convolutions ----

def half_tol(t):
    return ("close", 2e-5, 2e-5) if t == "float32" else ("close", 1.6e-2, 1.6e-2)


def family_linalg():
    shapes = [((3, 5), (5, 4)), ((7,), (7, 3)), ((4, 6), (6,)), ((2, 3, 4, 8), (8, 5)), ((2, 1, 3, 4), (5, 4, 2)),
              ((1, 64), (64, 33)), ((6, 0), (0, 3))]
    for t in FLOATS:
        for sa, sb in shapes:
            a, b = rand(sa, t, -1, 1), rand(sb, t, -1, 1)
            ref = np.matmul(a.data.astype(np.float64), b.data.astype(np.float64))
            case("matmul_%s_%s_%s" % (t, "x".join(map(str, sa)), "x".join(map(str, sb))), "matmul", [a, b],
                 result(ref, t), half_tol(t))
    a, b = rand((5, 6), "float32", -1, 1), rand((4, 6), "float32", -1, 1)
    case("matmul_transposed_view", "matmul_bt", [a, b], result(a.data.astype(np.float64) @ b.data.T, "float32"),
         half_tol("float32"))
    x, y = rand((3, 4), "float16", -1, 1), rand((4, 2), "float32", -1, 1)
    case("matmul_mixed_f16_f32", "matmul", [x, y], result(x.data.astype(np.float64) @ y.data, "float32"),
         half_tol("float32"))
    for t in ("float32", "bfloat16"):
        c, a, b = rand((4,), t, -1, 1), rand((3, 5), t, -1, 1), rand((5, 4), t, -1, 1)
        ref = 0.5 * c.data.astype(np.float64) + 2.0 * (a.data.astype(np.float64) @ b.data)
        case("addmm_%s" % t, "addmm", [c, a, b], result(ref, t), half_tol(t), alpha=2.0, beta=0.5)

    def conv_ref(x, w, stride, pad, dil, groups):
        nd = x.ndim - 2
        N, C, O = x.shape[0], x.shape[-1], w.shape[0]
        cg, og = C // groups, O // groups
        xp = np.pad(x, [(0, 0)] + [(p, p) for p in pad] + [(0, 0)])
        ks = w.shape[1:-1]
        outs = [(xp.shape[1 + i] - dil[i] * (ks[i] - 1) - 1) // stride[i] + 1 for i in range(nd)]
        out = np.zeros([N] + outs + [O])
        for pos in np.ndindex(*outs):
            for kpos in np.ndindex(*ks):
                idx = tuple(pos[i] * stride[i] + kpos[i] * dil[i] for i in range(nd))
                patch = xp[(slice(None),) + idx]  # [N, C]
                for g in range(groups):
                    wk = w[(slice(g * og, (g + 1) * og),) + kpos]  # [og, cg]
                    out[(slice(None),) + pos + (slice(g * og, (g + 1) * og),)] += patch[:, g * cg:(g + 1) * cg] @ wk.T
        return out

    for t in ("float32", "float16"):
        for (L, C, O, K, st, pd, dl, g) in [(10, 4, 6, 3, 1, 0, 1, 1), (11, 6, 4, 3, 2, 2, 2, 2), (8, 4, 4, 4, 1, 3, 1, 4)]:
            x, w = rand((2, L, C), t, -1, 1), rand((O, K, C // g), t, -1, 1)
            ref = conv_ref(x.data.astype(np.float64), w.data.astype(np.float64), [st], [pd], [dl], g)
            case("conv1d_%s_L%d_s%d_p%d_d%d_g%d" % (t, L, st, pd, dl, g), "conv1d", [x, w], result(ref, t),
                 half_tol(t), stride=st, padding=pd, dilation=dl, groups=g)
    x, w = rand((2, 4, 6, 6, 3), "float32", -1, 1), rand((5, 2, 3, 3, 3), "float32", -1, 1)
    ref = conv_ref(x.data.astype(np.float64), w.data.astype(np.float64), [2, 3, 3], [0, 0, 0], [1, 1, 1], 1)
    case("conv3d_patchify", "conv3d", [x, w], result(ref, "float32"), half_tol("float32"), stride=[2, 3, 3],
         padding=[0, 0, 0], dilation=[1, 1, 1], groups=1)
    ref = conv_ref(x.data.astype(np.float64), w.data.astype(np.float64), [1, 2, 1], [1, 0, 2], [1, 1, 2], 1)
    case("conv3d_general", "conv3d", [x, w], result(ref, "float32"), half_tol("float32"), stride=[1, 2, 1],
         padding=[1, 0, 2], dilation=[1, 1, 2], groups=1)


# ---- fused operations ----

def rope_ref(x, dims, traditional, base, scale, offsets, freqs=None):
    x = x.astype(np.float64)
    L, D = x.shape[-2], x.shape[-1]
    half = dims // 2
    inv = 1.0 / freqs if freqs is not None else base ** (-np.arange(half) * 2.0 / dims)
    offsets = np.asarray(offsets, dtype=np.float64).reshape(-1)
    lead = x.shape[0] if x.ndim >= 3 else 1
    pos = np.arange(L)[None, :] + (offsets[:, None] if offsets.size > 1 else offsets[0])  # [lead or 1, L]
    theta = scale * pos[..., None] * inv  # [*, L, half]
    shape = [pos.shape[0] if offsets.size > 1 else 1] + [1] * (x.ndim - 3) + [L, half] if x.ndim >= 3 else [L, half]
    theta = theta.reshape(shape)
    c, s = np.cos(theta), np.sin(theta)
    out = x.copy()
    if traditional:
        x1, x2 = x[..., 0:dims:2], x[..., 1:dims:2]
        out[..., 0:dims:2] = x1 * c - x2 * s
        out[..., 1:dims:2] = x1 * s + x2 * c
    else:
        x1, x2 = x[..., :half], x[..., half:dims]
        out[..., :half] = x1 * c - x2 * s
        out[..., half:dims] = x1 * s + x2 * c
    return out


def sdpa_ref(q, k, v, scale, mask=None, causal=False, sinks=None):
    q, k, v = (a.astype(np.float64) for a in (q, k, v))
    H, Hk = q.shape[1], k.shape[1]
    k = np.repeat(k, H // Hk, axis=1)
    v = np.repeat(v, H // Hk, axis=1)
    sc = q @ np.swapaxes(k, -1, -2) * scale
    L, S = q.shape[2], k.shape[2]
    if mask is not None:
        sc = sc + (np.where(mask, 0.0, -np.inf) if mask.dtype == np.bool_ else mask)
    if causal:
        keep = np.arange(S)[None, :] <= np.arange(L)[:, None] + S - L
        sc = np.where(keep, sc, -np.inf)
    m = sc.max(-1, keepdims=True)
    if sinks is not None:
        m = np.maximum(m, sinks.reshape(1, -1, 1, 1))
    e = np.exp(sc - m)
    den = e.sum(-1, keepdims=True)
    if sinks is not None:
        den = den + np.exp(sinks.reshape(1, -1, 1, 1) - m)
    return (e / den) @ v


def family_fast():
    for t in FLOATS:
        tol = half_tol(t)
        x, w, b = rand((3, 5, 16), t, -2, 2), rand((16,), t, 0.5, 1.5), rand((16,), t, -1, 1)
        x64 = x.data.astype(np.float64)
        rms = x64 / np.sqrt((x64 ** 2).mean(-1, keepdims=True) + 1e-5)
        case("rms_norm_%s" % t, "rms_norm", [x, w], result(rms * w.data, t), tol, eps=1e-5)
        case("rms_norm_noweight_%s" % t, "rms_norm", [x], result(rms, t), tol, eps=1e-5)
        ln = (x64 - x64.mean(-1, keepdims=True)) / np.sqrt(x64.var(-1, keepdims=True) + 1e-6)
        case("layer_norm_%s" % t, "layer_norm", [x, w, b], result(ln * w.data + b.data, t), tol, eps=1e-6,
             weight=True, bias=True)
        case("layer_norm_bias_only_%s" % t, "layer_norm", [x, b], result(ln + b.data, t), tol, eps=1e-6,
             weight=False, bias=True)
        q = rand((2, 3, 5, 16), t, -1, 1)
        for trad in (False, True):
            for dims in (16, 8):
                case("rope_%s_trad%s_dims%d" % (t, trad, dims), "rope", [q],
                     result(rope_ref(q.data, dims, trad, 10000.0, 1.0, [7]), t), tol, dims=dims, traditional=trad,
                     base=10000.0, scale=1.0, offset=7)
        case("rope_array_offset_%s" % t, "rope_offset_array", [q, Val([3, 11], "int32")],
             result(rope_ref(q.data, 16, False, 500000.0, 0.5, [3, 11]), t), tol, dims=16, traditional=False,
             base=500000.0, scale=0.5)
        fr = Val(RNG.uniform(1.0, 50.0, 4), "float32")
        case("rope_freqs_%s" % t, "rope_freqs", [q, fr], result(rope_ref(q.data, 8, False, None, 1.0, [2], fr.data), t),
             tol, dims=8, traditional=False, scale=1.0, offset=2)
        qa, ka, va = rand((2, 4, 3, 8), t, -1, 1), rand((2, 2, 6, 8), t, -1, 1), rand((2, 2, 6, 4), t, -1, 1)
        case("sdpa_nomask_gqa_%s" % t, "sdpa", [qa, ka, va], result(sdpa_ref(qa.data, ka.data, va.data, 0.35), t), tol,
             scale=0.35, mask_mode="")
        case("sdpa_causal_%s" % t, "sdpa", [qa, ka, va],
             result(sdpa_ref(qa.data, ka.data, va.data, 0.35, causal=True), t), tol, scale=0.35, mask_mode="causal")
        add_mask = rand((1, 4, 1, 6), "float32", -3, 0)
        case("sdpa_additive_mask_%s" % t, "sdpa", [qa, ka, va, add_mask],
             result(sdpa_ref(qa.data, ka.data, va.data, 0.35, mask=add_mask.data), t), tol, scale=0.35, mask_mode="")
        bool_mask = Val(RNG.integers(0, 2, (3, 6)) | (np.arange(6) == 0), "bool")
        case("sdpa_bool_mask_%s" % t, "sdpa", [qa, ka, va, bool_mask],
             result(sdpa_ref(qa.data, ka.data, va.data, 0.35, mask=bool_mask.data), t), tol, scale=0.35, mask_mode="")
    qa, ka, va = rand((1, 2, 2, 4), "float32", -1, 1), rand((1, 2, 3, 4), "float32", -1, 1), rand((1, 2, 3, 4), "float32")
    sk = Val([0.5, -1.0], "float32")
    case("sdpa_sinks", "sdpa_sinks", [qa, ka, va, sk],
         result(sdpa_ref(qa.data, ka.data, va.data, 0.5, sinks=sk.data), "float32"), half_tol("float32"), scale=0.5)


# ---- quantisation ----

def pack_bits(q, bits):
    """[rows, cols] unsigned codes -> [rows, cols*bits/32] uint32, first value in the lowest bits."""
    rows, cols = q.shape
    out = np.zeros((rows, cols * bits // 32), dtype=np.uint64)
    for i in range(cols):
        pos = i * bits
        w, off = pos // 32, pos % 32
        v = q[:, i].astype(np.uint64)
        out[:, w] |= (v << np.uint64(off)) & np.uint64(0xFFFFFFFF)
        if off + bits > 32:
            out[:, w + 1] |= v >> np.uint64(32 - off)
    return out.astype(np.uint32)


def round_to(x32, t):
    return Val(np.asarray(x32, dtype=np.float32), t).data.astype(np.float32)


def affine_ref(w, t, gs, bits):
    x = w.data.astype(np.float32)
    rows, cols = x.shape
    g = x.reshape(rows, cols // gs, gs)
    lo, hi = g.min(-1), g.max(-1)
    levels = np.float32(2 ** bits - 1)
    s = round_to((hi - lo) / levels, t)
    b = round_to(lo, t)
    with np.errstate(all="ignore"):
        q = np.where(s[..., None] > 0, np.round((g - b[..., None]) / s[..., None]), 0)
    q = np.clip(q, 0, 2 ** bits - 1).astype(np.uint32).reshape(rows, cols)
    deq = (s[..., None] * q.reshape(rows, cols // gs, gs).astype(np.float32) + b[..., None]).reshape(rows, cols)
    return pack_bits(q, bits), Val(s, t), Val(b, t), deq


FP4 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0], dtype=np.float32)
FP8 = np.array([(m / 8.0) * 2.0 ** -6 if e == 0 else (1 + m / 8.0) * 2.0 ** (e - 7)
                for e in range(16) for m in range(8)][:127], dtype=np.float32)


def mx_ref(w, bits):
    table, emax, sign = (FP4, 2, 8) if bits == 4 else (FP8, 8, 128)
    x = w.data.astype(np.float32)
    rows, cols = x.shape
    g = x.reshape(rows, cols // 32, 32)
    amax = np.abs(g).max(-1)
    _, ex = np.frexp(amax)
    e = np.where(amax > 0, np.clip(ex - 1 - emax, -127, 127), -127)
    scaled = g * np.ldexp(np.float32(1), -e)[..., None].astype(np.float32)
    a = np.abs(scaled)
    # Nearest table entry, ties to the even code, saturating.
    d = np.abs(a[..., None] - table)
    best = d.min(-1, keepdims=True)
    cand = d == best
    even = cand & (np.arange(len(table)) % 2 == 0)
    code = np.where(even.any(-1), even.argmax(-1), cand.argmax(-1)).astype(np.uint32)
    code = np.where(a > table[-1], len(table) - 1, code)
    code = np.where((np.signbit(scaled)) & (code != 0), code | sign, code).reshape(rows, cols)
    vals = np.where(code & sign, -1, 1) * table[code & (sign - 1)]
    deq = (vals.reshape(rows, cols // 32, 32) * np.ldexp(np.float32(1), e)[..., None]).reshape(rows, cols)
    return pack_bits(code, bits), Val(e + 127, "uint8"), deq.astype(np.float32)


def family_quant():
    for t in FLOATS:
        for bits in (4, 5, 6, 8):
            for gs in (32, 64):
                w = rand((6, 128), t, -1, 1)
                packed, s, b, deq = affine_ref(w, t, gs, bits)
                sfx = "%s_b%d_g%d" % (t, bits, gs)
                prm = dict(group_size=gs, bits=bits, qmode="affine")
                case("quantize_words_" + sfx, "quantize_part", [w], Val(packed, "uint32"), part=0, **prm)
                case("quantize_scales_" + sfx, "quantize_part", [w], s, part=1, **prm)
                case("quantize_biases_" + sfx, "quantize_part", [w], b, part=2, **prm)
                case("dequantize_" + sfx, "dequantize", [Val(packed, "uint32"), s, b], Val(deq, t), **prm)
                case("requantize_" + sfx, "requantize_words", [w], Val(packed, "uint32"), **prm)
                x = rand((3, 128), t, -1, 1)
                ref = x.data.astype(np.float64) @ deq.astype(np.float64).T
                case("qmm_" + sfx, "quantized_matmul", [x, Val(packed, "uint32"), s, b], result(ref, t),
                     half_tol(t), **prm)
                x = rand((2, 10, 128), t, -1, 1)
                ref = x.data.astype(np.float64) @ deq.astype(np.float64).T
                case("qmm_prefill_" + sfx, "quantized_matmul", [x, Val(packed, "uint32"), s, b], result(ref, t),
                     half_tol(t), **prm)
    for bits, name in ((4, "mxfp4"), (8, "mxfp8")):
        w = rand((4, 96), "bfloat16", -3, 3)
        w.data[0, :32] = 0  # an all-zero group
        w.data[1, 0] = 1000.0 if bits == 8 else w.data[1, 0]
        packed, e, deq = mx_ref(w, bits)
        prm = dict(group_size=32, bits=bits, qmode=name)
        case("quantize_words_" + name, "quantize_part", [w], Val(packed, "uint32"), part=0, **prm)
        case("quantize_scales_" + name, "quantize_part", [w], e, part=1, **prm)
        case("dequantize_" + name, "dequantize", [Val(packed, "uint32"), e], Val(deq, "float32"), out="float32", **prm)
        for t in ("bfloat16", "float32"):
            x = rand((2, 96), t, -1, 1)
            ref = x.data.astype(np.float64) @ deq.astype(np.float64).T
            case("qmm_%s_%s" % (name, t), "quantized_matmul", [x, Val(packed, "uint32"), e], result(ref, t),
                 half_tol(t), **prm)


FAMILIES = {"convert": family_convert, "binary": family_binary, "unary": family_unary, "reduce": family_reduce,
            "shape": family_shape, "index": family_index, "sort": family_sort,
            "linalg": family_linalg, "fast": family_fast, "quant": family_quant}

if __name__ == "__main__":
    FAMILIES[sys.argv[1]]()
    with open(sys.argv[2], "w") as f:
        json.dump({"cases": CASES}, f)
