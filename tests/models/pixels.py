"""Pixel references for the image helpers: bilinear resizing, the least-squares similarity
transform, affine warping and grey conversion of 8-bit interleaved images, computed in numpy.

The fixed-point bilinear rule: a source position p has p0 = floor(p), f = p - p0, next weight
a1 = floor(f * 2048 + 0.5) and a0 = 2048 - a1; an output sample is
(a0*b0*s00 + a1*b0*s01 + a0*b1*s10 + a1*b1*s11 + 2**21) >> 22. Resizing reads output x at
(x + 0.5) * src / dst - 0.5, clamped into the source. Warping reads the source at tm applied to
the output position; samples outside the source take the border value.

    /usr/bin/python3 -m tests.models.pixels OUT_DIR

writes OUT_DIR/pixels_refs.json and raw uint8 / float32 files beside it.
"""

import json
import os
import sys

import numpy as np

ONE = 2048


def _write(out_dir, name, array):
    np.ascontiguousarray(array).tofile(os.path.join(out_dir, name))
    return name


def _taps(src, dst):
    p = (np.arange(dst, dtype=np.float64) + 0.5) * (src / dst) - 0.5
    i0 = np.floor(p).astype(np.int64)
    f = p - i0
    low = i0 < 0
    i0[low], f[low] = 0, 0
    high = i0 >= src - 1
    i0[high], f[high] = src - 1, 0
    a1 = np.floor(f * ONE + 0.5).astype(np.int64)
    return i0, np.minimum(i0 + 1, src - 1), ONE - a1, a1


def _blend(s00, s01, s10, s11, a0, a1, b0, b1):
    v = a0 * b0 * s00 + a1 * b0 * s01 + a0 * b1 * s10 + a1 * b1 * s11 + (1 << 21)
    return (v >> 22).astype(np.uint8)


def resize(img, w, h):
    """img: (H, W, C) uint8."""
    src = img.astype(np.int64)
    x0, x1, a0, a1 = _taps(img.shape[1], w)
    y0, y1, b0, b1 = _taps(img.shape[0], h)
    a0, a1 = a0[None, :, None], a1[None, :, None]
    b0, b1 = b0[:, None, None], b1[:, None, None]
    r0, r1 = src[y0], src[y1]
    return _blend(r0[:, x0], r0[:, x1], r1[:, x0], r1[:, x1], a0, a1, b0, b1)


def similarity(src_pts, dst_pts):
    """Least squares over (a, b, tx, ty) with x' = a x - b y + tx, y' = b x + a y + ty."""
    rows, rhs = [], []
    for (x, y), (u, v) in zip(src_pts.astype(np.float64), dst_pts.astype(np.float64)):
        rows.append([x, -y, 1, 0])
        rhs.append(u)
        rows.append([y, x, 0, 1])
        rhs.append(v)
    a, b, tx, ty = np.linalg.lstsq(np.array(rows), np.array(rhs), rcond=None)[0]
    return np.array([a, -b, tx, b, a, ty], dtype=np.float32)


def warp(img, w, h, tm, border):
    src = img.astype(np.int64)
    H, W, C = img.shape
    tm = tm.astype(np.float64)
    ys, xs = np.meshgrid(np.arange(h, dtype=np.float64), np.arange(w, dtype=np.float64), indexing="ij")
    px = tm[0] * xs + tm[1] * ys + tm[2]
    py = tm[3] * xs + tm[4] * ys + tm[5]
    x0 = np.floor(px).astype(np.int64)
    y0 = np.floor(py).astype(np.int64)
    a1 = np.floor((px - x0) * ONE + 0.5).astype(np.int64)
    b1 = np.floor((py - y0) * ONE + 0.5).astype(np.int64)
    a0, b0 = ONE - a1, ONE - b1
    fill = np.array(border, dtype=np.int64)[:C]

    def sample(yy, xx):
        inside = (xx >= 0) & (xx < W) & (yy >= 0) & (yy < H)
        got = src[np.clip(yy, 0, H - 1), np.clip(xx, 0, W - 1)]
        return np.where(inside[..., None], got, fill)

    s00, s01 = sample(y0, x0), sample(y0, x0 + 1)
    s10, s11 = sample(y0 + 1, x0), sample(y0 + 1, x0 + 1)
    e = lambda a: a[..., None]
    return _blend(s00, s01, s10, s11, e(a0), e(a1), e(b0), e(b1))


def main(argv):
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(61)
    refs = {"resize": [], "warp": [], "gray": None}

    # Up and down, odd sizes, one-pixel sources and targets, every channel count.
    for (sw, sh, c), (w, h) in [((37, 23, 1), (50, 31)), ((37, 23, 3), (16, 12)), ((64, 48, 4), (64, 17)),
                                ((5, 7, 2), (13, 3)), ((1, 1, 3), (4, 3)), ((9, 6, 3), (1, 1)),
                                ((40, 40, 3), (40, 40))]:
        img = rng.integers(0, 256, (sh, sw, c), dtype=np.uint8)
        n = len(refs["resize"])
        refs["resize"].append({"src": _write(out_dir, f"resize{n}_src.u8", img), "srcw": sw, "srch": sh,
                               "c": c, "w": w, "h": h,
                               "dst": _write(out_dir, f"resize{n}_dst.u8", resize(img, w, h))})

    # A face-alignment shaped case: template points onto scattered landmarks, black border, and a
    # rotation that leaves part of the output outside the image with a grey border.
    template = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655],
                         [70.7299, 92.2041]], dtype=np.float32)
    for c, size, border, scale, angle, shift in [(3, (112, 112), 0, 0.6, 0.3, (5.0, -3.0)),
                                                 (1, (40, 30), 0x80, 1.7, -1.1, (30.0, 20.0)),
                                                 (4, (20, 24), 0x11223344, 0.25, 2.5, (50.0, 10.0))]:
        img = rng.integers(0, 256, (60, 80, c), dtype=np.uint8)
        rot = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
        landmarks = (template @ rot.T * scale + np.array(shift) + rng.normal(0, 0.7, template.shape)).astype(np.float32)
        tm = similarity(template, landmarks)
        w, h = size
        n = len(refs["warp"])
        refs["warp"].append({"src": _write(out_dir, f"warp{n}_src.u8", img), "srcw": 80, "srch": 60, "c": c,
                             "w": w, "h": h, "border": border,
                             "from": template.ravel().tolist(), "to": landmarks.ravel().tolist(),
                             "tm": tm.tolist(),
                             "dst": _write(out_dir, f"warp{n}_dst.u8",
                                           warp(img, w, h, tm, [(border >> (8 * k)) & 0xff for k in range(4)]))})

    rgb = rng.integers(0, 256, (7, 11, 3), dtype=np.uint8)
    wide = rgb.astype(np.int64)
    gray = ((77 * wide[..., 0] + 150 * wide[..., 1] + 29 * wide[..., 2] + 128) >> 8).astype(np.uint8)
    refs["gray"] = {"rgb": _write(out_dir, "gray_rgb.u8", rgb), "w": 11, "h": 7,
                    "gray": _write(out_dir, "gray_out.u8", gray)}

    with open(os.path.join(out_dir, "pixels_refs.json"), "w") as f:
        json.dump(refs, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
