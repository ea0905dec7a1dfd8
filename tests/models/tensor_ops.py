"""Tensor-operation references for the face library's `tamsel::op`, computed in numpy from
seeded random float32 tensors.

    /usr/bin/python3 -m tests.models.tensor_ops OUT_DIR

writes raw little-endian float32 files to OUT_DIR:
- tm_a.f32: a (channels 2, rows 5, width 24) tensor, channel after channel, rows dense;
- tm_b.f32: a (7, 24) matrix;
- tm_ab.f32: a · bᵀ per channel, shape (2, 5, 7), summed in float64 and rounded to float32.
"""

import os
import sys

import numpy as np


def main(argv):
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(118)
    a = rng.standard_normal((2, 5, 24)).astype(np.float32)
    b = rng.standard_normal((7, 24)).astype(np.float32)
    ab = np.einsum("crw,kw->crk", a.astype(np.float64), b.astype(np.float64)).astype(np.float32)
    for name, array in (("tm_a.f32", a), ("tm_b.f32", b), ("tm_ab.f32", ab)):
        np.ascontiguousarray(array).tofile(os.path.join(out_dir, name))


if __name__ == "__main__":
    main(sys.argv)
