"""Reference patches for the image preprocessing tests, computed with numpy from the published
recipe: Keys bicubic (a = -0.5, four taps, edges repeated, weights normalised), per-channel
normalisation, and patches ordered by merged block.

Writes, for each case, a binary PPM image, the expected float32 patches, and cases.json.
usage: image_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np

out = sys.argv[1]
rng = np.random.default_rng(11)


def kernel(d):
    d = np.abs(d)
    return np.where(d <= 1, 1.5 * d ** 3 - 2.5 * d ** 2 + 1, np.where(d < 2, -0.5 * d ** 3 + 2.5 * d ** 2 - 4 * d + 2, 0.0))


def axis_matrix(n_in, n_out):
    m = np.zeros((n_out, n_in))
    for i in range(n_out):
        src = (i + 0.5) * (n_in / n_out) - 0.5
        j = math.floor(src)
        for tap in range(j - 1, j + 3):
            m[i, min(max(tap, 0), n_in - 1)] += kernel(src - tap)
    return m


def resize(img, h, w):
    rows, cols = axis_matrix(img.shape[0], h), axis_matrix(img.shape[1], w)
    planes = []
    for c in range(3):
        v = rows @ img[:, :, c].astype(np.float64) @ cols.T
        s = rows.sum(1)[:, None] * cols.sum(1)[None, :]
        planes.append(np.clip(np.where(s != 0, v / np.where(s != 0, s, 1), v), 0, 255))
    return np.stack(planes).astype(np.float32)  # (3, h, w)


def target_size(height, width, cfg):
    factor = cfg["patch_size"] * cfg["merge_size"]
    h = factor * round(height / factor)  # Python rounds halves to even
    w = factor * round(width / factor)
    if h * w > cfg["longest_edge"]:
        beta = math.sqrt(height * width / cfg["longest_edge"])
        h = max(factor, factor * math.floor(height / beta / factor))
        w = max(factor, factor * math.floor(width / beta / factor))
    elif h * w < cfg["shortest_edge"]:
        beta = math.sqrt(cfg["shortest_edge"] / (height * width))
        h = factor * math.ceil(height * beta / factor)
        w = factor * math.ceil(width * beta / factor)
    return h, w


def patches(img, cfg):
    h, w = target_size(img.shape[0], img.shape[1], cfg)
    x = resize(img, h, w)
    mean = np.array(cfg["image_mean"], np.float32)[:, None, None]
    std = np.array(cfg["image_std"], np.float32)[:, None, None]
    x = (x / np.float32(255) - mean) / std
    p, t, m = cfg["patch_size"], cfg["temporal_patch_size"], cfg["merge_size"]
    gh, gw = h // p, w // p
    x = np.repeat(x[None], t, axis=0)  # (T, C, H, W)
    x = x.reshape(t, 3, gh // m, m, p, gw // m, m, p)
    x = x.transpose(2, 5, 3, 6, 1, 0, 4, 7)
    return x.reshape(gh * gw, 3 * t * p * p), (gh, gw), (h, w)


default = {"shortest_edge": 65536, "longest_edge": 16777216, "patch_size": 16, "temporal_patch_size": 2,
           "merge_size": 2, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5]}
cases = [
    ("upscale", 70, 45, default),
    ("plain", 64, 32, dict(default, shortest_edge=2048, image_mean=[0.48, 0.45, 0.4], image_std=[0.26, 0.26, 0.27])),
    ("downscale", 300, 200, dict(default, shortest_edge=1024, longest_edge=4096, patch_size=14, temporal_patch_size=1)),
]
summary = []
for name, width, height, cfg in cases:
    img = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    with open(os.path.join(out, name + ".ppm"), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + img.tobytes())
    values, grid, size = patches(img, cfg)
    values.astype(np.float32).tofile(os.path.join(out, name + ".f32"))
    summary.append(dict(cfg, name=name, grid=list(grid), resized=list(size)))
with open(os.path.join(out, "cases.json"), "w") as f:
    json.dump(summary, f)
