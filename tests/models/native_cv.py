"""Numpy references of the native frame measures of the video tasks: frame-input geometry and
area resampling, fixed-point gray and 8-bit HSV, the hue-saturation histogram and colour
classes, Canny with L1 gradient, the progressive probabilistic Hough line density with its
fixed draw order, Laplacian sharpness and the DCT perceptual hash.

    /usr/bin/python3 -m tests.models.native_cv OUT_DIR

Inputs are its own seeded images plus, when OUT_DIR/inputs.json lists them ([{"name", "width",
"height", "file"}], raw RGB), frames the test decoded. Writes OUT_DIR/native_cv_refs.json with
one entry per case (scalar measures, and raw files beside it for the normalised frame, the
edge map, the histogram and both thumbnails), plus resampling cases.
"""

import json
import math
import os
import sys

import numpy as np

F32 = np.float32

# name, ratio w:h, classification size, native size
RATIOS = [
    ("16:9", 16, 9, 480, 270, 384, 216), ("4:3", 4, 3, 480, 360, 384, 288),
    ("8:5", 8, 5, 480, 300, 384, 240), ("3:2", 3, 2, 480, 320, 384, 256),
    ("21:9", 21, 9, 480, 203, 384, 162), ("2.39:1", 239, 100, 480, 201, 384, 160),
    ("2.35:1", 235, 100, 480, 204, 384, 163), ("DCI 4K / 17:9", 17, 9, 480, 253, 384, 202),
    ("5:4", 5, 4, 480, 384, 384, 307), ("9:16", 9, 16, 270, 480, 270, 480),
    ("3:4", 3, 4, 360, 480, 360, 480), ("2:3", 2, 3, 320, 480, 320, 480),
    ("5:8", 5, 8, 300, 480, 300, 480), ("9:19.5", 6, 13, 222, 480, 222, 480),
    ("9:20", 9, 20, 216, 480, 216, 480), ("9:21", 3, 7, 206, 480, 206, 480),
]


def _write(out_dir, name, array):
    np.ascontiguousarray(array).tofile(os.path.join(out_dir, name))
    return name


# ---- frame-input geometry and area resampling ------------------------------------------------

def geometry(w, h, native, resize_width=384):
    row = None
    for i, r in enumerate(RATIOS):
        if w * r[2] == h * r[1]:
            row = i
            break
    if row is None and w * 135 == h * 256:
        row = 7
    if row is None:
        for i, r in enumerate(RATIOS):
            if w * r[4] == h * r[3]:
                row = i
                break
    if row is None:
        best = None
        for i, r in enumerate(RATIOS):
            q = w / h
            e = min(abs(q / (r[1] / r[2]) - 1), abs(q / (r[3] / r[4]) - 1))
            if e <= 0.020000000001 and (best is None or e < best[0]):
                best = (e, i)
        if best is not None:
            row = best[1]
    if row is not None:
        r = RATIOS[row]
        tw, th = (r[5], r[6]) if native else (r[3], r[4])
        return tw, th, 0, 0
    if native:
        s1 = 480 / h if w < h else 1.0
        s = min(s1, min(resize_width / w, 1.0))
    else:
        s = min(480 / max(w, h), 1.0)
    cw, ch = max(int(s * w), 1), max(int(s * h), 1)
    return max(cw, math.ceil(ch / 200)), max(ch, math.ceil(cw / 200)), cw, ch


def contributions(n, m):
    k = n / m
    table = []
    for d in range(m):
        a = d * k
        b = a + k
        cell = min(k, n - a)
        right = min(math.floor(b), n - 1)
        left = min(math.ceil(a), right)
        pairs = []
        if left - a > 0.001:
            pairs.append((left - 1, F32((left - a) / cell)))
        for s in range(left, right):
            pairs.append((s, F32(1 / cell)))
        if b - right > 0.001:
            pairs.append((right, F32(min(min(b - right, 1.0), cell) / cell)))
        table.append(pairs)
    return table


def area_resize(img, tw, th):
    """img: (H, W, C) uint8."""
    sh, sw, c = img.shape
    if sw % tw == 0 and sh % th == 0:
        fx, fy = sw // tw, sh // th
        sums = img.astype(np.int64).reshape(th, fy, tw, fx, c).sum(axis=(1, 3))
        return np.clip(np.rint(sums / float(fx * fy)), 0, 255).astype(np.uint8)
    return area_resample_separable(img, tw, th)


def area_resample_separable(img, tw, th):
    """The weighted two-pass path for any sizes: single-precision sums, rounded half to even."""
    sh, sw, c = img.shape
    src = img.astype(F32)
    buf = np.zeros((sh, tw, c), dtype=F32)
    for x, pairs in enumerate(contributions(sw, tw)):
        for sx, alpha in pairs:
            buf[:, x, :] = buf[:, x, :] + src[:, sx, :] * alpha
    out = np.zeros((th, tw, c), dtype=F32)
    for y, pairs in enumerate(contributions(sh, th)):
        acc = np.zeros((tw, c), dtype=F32)
        for sy, beta in pairs:
            acc = acc + buf[sy] * beta
        out[y] = acc
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def normalise(img, native=True, resize_width=384):
    h, w, _ = img.shape
    tw, th, cw, ch = geometry(w, h, native, resize_width)
    if (tw, th) == (w, h):
        return img.copy()
    cw, ch = (cw or tw), (ch or th)
    content = area_resize(img, cw, ch)
    if (cw, ch) == (tw, th):
        return content
    canvas = np.zeros((th, tw, 3), dtype=np.uint8)
    top, left = (th - ch) // 2, (tw - cw) // 2
    canvas[top:top + ch, left:left + cw] = content
    return canvas


# ---- colour ----------------------------------------------------------------------------------

def gray_of(img):
    p = img.astype(np.int64)
    return ((9798 * p[..., 0] + 19235 * p[..., 1] + 3735 * p[..., 2] + 16384) >> 15).astype(np.uint8)


def hsv_of(img):
    p = img.astype(np.int64)
    r, g, b = p[..., 0], p[..., 1], p[..., 2]
    v = p.max(axis=-1)
    d = v - p.min(axis=-1)
    vals = np.arange(256, dtype=np.float64)
    sdiv = np.zeros(256, dtype=np.int64)
    sdiv[1:] = np.rint(1044480.0 / vals[1:]).astype(np.int64)
    sdiv[[2, 4, 14, 18, 118, 209]] -= 1
    hdiv = np.zeros(256, dtype=np.int64)
    hdiv[1:] = np.rint(737280.0 / (6.0 * vals[1:])).astype(np.int64)
    s = (d * sdiv[v] + 2048) >> 12
    h0 = np.where(v == r, g - b, np.where(v == g, b - r + 2 * d, r - g + 4 * d))
    h = (h0 * hdiv[d] + 2048) >> 12
    h = np.where(h < 0, h + 180, h)
    none = (v == 0) | (d == 0)
    return np.where(none, 0, h), np.where(none, 0, s), v


def colour_measures(img):
    h, s, v = hsv_of(img)
    p = img.astype(np.int64)
    r, g, b = p[..., 0], p[..., 1], p[..., 2]
    y = (4899 * r + 9617 * g + 1868 * b + 8192) >> 14
    cr = np.clip(((r - y) * 11682 + 2105344) >> 14, 0, 255)
    cb = ((b - y) * 9241 + 2105344) >> 14
    white = (v > 185) & (s < 45)
    green = (v > 50) & (h >= 36) & (h <= 89) & (s > 50)
    skin = (v > 50) & (h < 25) & (s >= 36) & (s <= 179) & (cr >= 134) & (cr <= 172) & (cb >= 78) & (cb <= 126)
    bins = np.minimum(h * 24 // 180, 23) * 16 + np.minimum(s // 16, 15)
    counts = np.bincount(bins.ravel(), minlength=384).astype(F32)
    total = 0.0
    for c in counts:
        total += float(c * c)
    norm = math.sqrt(max(total, 1e-12))
    hist = (counts.astype(np.float64) / norm).astype(F32)
    n = float(img.shape[0] * img.shape[1])
    return hist, float(s.sum()) / n, white.sum() / n, skin.sum() / n, green.sum() / n


# ---- edges, lines, sharpness, hash -----------------------------------------------------------

def canny(gray):
    h, w = gray.shape
    p = np.pad(gray.astype(np.int64), 1, mode="edge")
    P = lambda dy, dx: p[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]
    dx = P(-1, 1) + 2 * P(0, 1) + P(1, 1) - P(-1, -1) - 2 * P(0, -1) - P(1, -1)
    dy = P(1, -1) + 2 * P(1, 0) + P(1, 1) - P(-1, -1) - 2 * P(-1, 0) - P(-1, 1)
    m = np.abs(dx) + np.abs(dy)
    mp = np.pad(m, 1, mode="constant", constant_values=-1)
    M = lambda oy, ox: mp[1 + oy:1 + oy + h, 1 + ox:1 + ox + w]
    a = np.abs(dx)
    b = np.abs(dy) * 32768
    horizontal = b < 13573 * a
    vertical = ~horizontal & (b > 79109 * a)
    diagonal = ~horizontal & ~vertical
    opposite = (dx * dy) < 0
    keep = np.where(horizontal, (m > M(0, -1)) & (m >= M(0, 1)), False)
    keep = np.where(vertical, (m > M(-1, 0)) & (m >= M(1, 0)), keep)
    diag_plus = (m > M(-1, -1)) & (m > M(1, 1))
    diag_minus = (m > M(-1, 1)) & (m > M(1, -1))
    keep = np.where(diagonal, np.where(opposite, diag_minus, diag_plus), keep)
    keep &= m > 80
    strong = keep & (m > 160)
    weak = keep & ~strong
    state = np.where(strong, 2, np.where(weak, 1, 0))
    stack = [(int(y), int(x)) for y, x in zip(*np.nonzero(strong))]
    while stack:
        y, x = stack.pop()
        for ny in (y - 1, y, y + 1):
            for nx in (x - 1, x, x + 1):
                if 0 <= ny < h and 0 <= nx < w and state[ny, nx] == 1:
                    state[ny, nx] = 2
                    stack.append((ny, nx))
    return np.where(state == 2, 255, 0).astype(np.uint8)


def hough_line_density(edges):
    h, w = edges.shape
    numrho = 2 * (w + h) + 1
    offset = (numrho - 1) // 2
    theta = F32(np.pi / 180)
    angles = np.arange(180, dtype=np.float64) * np.float64(theta)
    cos_t = np.cos(angles).astype(F32)
    sin_t = np.sin(angles).astype(F32)
    rows = np.arange(180)

    def cells(x, y):
        r = F32(x) * cos_t + F32(y) * sin_t
        return np.rint(r).astype(np.int64) + offset

    accum = np.zeros((180, numrho), dtype=np.int64)
    mask = (edges != 0).astype(np.uint8)
    ys, xs = np.nonzero(mask)
    pool = list(zip(xs.tolist(), ys.tolist()))
    z = (1 << 64) - 1
    min_extent = max(w // 8, 20)
    segments, total = 0, 0.0
    while pool:
        z = ((z & 0xFFFFFFFF) * 4164903690 + (z >> 32)) & ((1 << 64) - 1)
        idx = (z & 0xFFFFFFFF) % len(pool)
        px, py = pool[idx]
        pool[idx] = pool[-1]
        pool.pop()
        if not mask[py, px]:
            continue
        c = cells(px, py)
        accum[rows, c] += 1
        votes = accum[rows, c]
        best = int(np.argmax(votes))  # first of the highest
        if votes[best] < 40:
            continue
        a, b = -sin_t[best], cos_t[best]
        if abs(a) > abs(b):
            xflag, x0, y0 = True, px, (py << 16) + (1 << 15)
            dx0, dy0 = (1 if a > 0 else -1), int(np.rint(F32(b * F32(65536)) / F32(abs(a))))
        else:
            xflag, y0, x0 = False, py, (px << 16) + (1 << 15)
            dy0, dx0 = (1 if b > 0 else -1), int(np.rint(F32(a * F32(65536)) / F32(abs(b))))

        def at(x, y):
            return (x, y >> 16) if xflag else (x >> 16, y)

        ends = [(px, py), (px, py)]
        for k in range(2):
            dx, dy = (dx0, dy0) if k == 0 else (-dx0, -dy0)
            x, y, gap = x0, y0, 0
            while True:
                j, i = at(x, y)
                if j < 0 or j >= w or i < 0 or i >= h:
                    break
                if mask[i, j]:
                    gap = 0
                    ends[k] = (j, i)
                else:
                    gap += 1
                    if gap > 5:
                        break
                x += dx
                y += dy
        good = abs(ends[1][0] - ends[0][0]) >= min_extent or abs(ends[1][1] - ends[0][1]) >= min_extent
        for k in range(2):
            dx, dy = (dx0, dy0) if k == 0 else (-dx0, -dy0)
            x, y = x0, y0
            while True:
                j, i = at(x, y)
                if mask[i, j]:
                    if good:
                        accum[rows, cells(j, i)] -= 1
                    mask[i, j] = 0
                if (j, i) == ends[k]:
                    break
                x += dx
                y += dy
        if good:
            segments += 1
            if segments <= 100:
                total += math.hypot(ends[1][0] - ends[0][0], ends[1][1] - ends[0][1])
    return min(max(total / (w * h), 0.0), 1.0), segments


def sharpness(gray):
    g = gray.astype(np.int64)
    p = np.pad(g, 1, mode="reflect") if min(g.shape) > 1 else np.pad(g, 1, mode="edge")
    if g.shape[0] == 1:
        p[0, :], p[2, :] = p[1, :], p[1, :]
    if g.shape[1] == 1:
        p[:, 0], p[:, 2] = p[:, 1], p[:, 1]
    h, w = g.shape
    lap = p[0:h, 1:w + 1] + p[2:h + 2, 1:w + 1] + p[1:h + 1, 0:w] + p[1:h + 1, 2:w + 2] - 4 * g
    n = float(h * w)
    mean = float(lap.sum()) / n
    return max(float((lap.astype(np.float64) ** 2).sum()) / n - mean * mean, 0.0)


def phash(thumb32):
    """The hash, and a mask of the bits whose coefficient is clear of the median by more than
    rounding (summation orders differ between implementations)."""
    i = np.arange(32)
    basis = np.array([np.cos((2 * i + 1) * u * np.pi / 64) for u in range(8)])
    alpha = np.array([math.sqrt(1 / 32)] + [0.25] * 7)
    coeffs = (basis @ thumb32.astype(np.float64) @ basis.T) * np.outer(alpha, alpha)
    median = np.sort(coeffs[1:, 1:].ravel())[24]
    bits = (coeffs > median).ravel()
    clear = (np.abs(coeffs - median) > 1e-9 * max(1.0, abs(median))).ravel()
    return (sum(int(bit) << (63 - k) for k, bit in enumerate(bits)),
            sum(int(bit) << (63 - k) for k, bit in enumerate(clear)))


def measures(img, out_dir, name):
    frame = normalise(img)
    gray = gray_of(frame)
    hist, saturation, white, skin, green = colour_measures(frame)
    edges = canny(gray)
    line_density, segments = hough_line_density(edges)
    n = float(gray.size)
    g = gray.astype(np.float64)
    brightness = g.sum() / n
    thumb64 = area_resize(gray[..., None], 64, 64)[..., 0]
    thumb32 = area_resize(gray[..., None], 32, 32)[..., 0]
    hash_bits, decided = phash(thumb32)
    return {
        "width": int(frame.shape[1]), "height": int(frame.shape[0]),
        "brightness": brightness,
        "contrast": math.sqrt(max((g * g).sum() / n - brightness * brightness, 0.0)),
        "saturation": saturation, "white_ratio": float(white), "skin_ratio": float(skin),
        "green_ratio": float(green), "edge_density": float((edges != 0).sum()) / n,
        "line_density": line_density, "segments": segments, "sharpness": sharpness(gray),
        "phash": str(hash_bits), "phash_decided": str(decided),
        "frame": _write(out_dir, name + "_frame.u8", frame),
        "edges": _write(out_dir, name + "_edges.u8", edges),
        "hist": _write(out_dir, name + "_hist.f32", hist),
        "thumb64": _write(out_dir, name + "_t64.u8", thumb64),
        "thumb32": _write(out_dir, name + "_t32.u8", thumb32),
    }


def own_images(rng):
    images = {"noise_1280x720": rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8)}
    # Smooth colour fields with blocks: skin-like, green and white areas and real edges.
    y, x = np.mgrid[0:270, 0:360]
    field = np.stack([(x * 255 // 359), (y * 255 // 269), ((x + y) * 255 // 628)], axis=-1).astype(np.uint8)
    field[40:120, 30:150] = (200, 150, 120)
    field[150:250, 200:340] = (40, 180, 60)
    field[10:60, 250:350] = (240, 240, 235)
    images["blocks_360x270"] = field
    # 3-pixel stripes: 127 full-height segments, more than the 100 whose lengths count.
    stripes = np.zeros((216, 384, 3), dtype=np.uint8)
    stripes[:, (np.arange(384) // 3) % 2 == 1] = 255
    images["stripes_384x216"] = stripes
    images["portrait_noise_300x500"] = rng.integers(0, 256, (500, 300, 3), dtype=np.uint8)
    return images


def resample_cases(rng, out_dir):
    cases = []
    for k, (sw, sh, tw, th, c) in enumerate([(384, 216, 64, 64, 1), (384, 256, 64, 64, 1), (100, 70, 37, 23, 3),
                                             (13, 7, 40, 19, 3), (1000, 4, 480, 1, 3)]):
        src = rng.integers(0, 256, (sh, sw, c), dtype=np.uint8)
        cases.append({"sw": sw, "sh": sh, "tw": tw, "th": th, "c": c,
                      "src": _write(out_dir, "rs%d_src.u8" % k, src),
                      "out": _write(out_dir, "rs%d_out.u8" % k, area_resize(src, tw, th))})
    return cases


def main(out_dir):
    rng = np.random.default_rng(20260517)
    images = own_images(rng)
    manifest = os.path.join(out_dir, "inputs.json")
    if os.path.exists(manifest):
        with open(manifest) as f:
            for item in json.load(f):
                raw = np.fromfile(os.path.join(out_dir, item["file"]), dtype=np.uint8)
                images[item["name"]] = raw.reshape(item["height"], item["width"], 3)
    refs = {"cases": {}, "inputs": {}, "resample": resample_cases(rng, out_dir)}
    for name, img in images.items():
        refs["inputs"][name] = {"width": int(img.shape[1]), "height": int(img.shape[0]),
                                "file": _write(out_dir, name + "_input.u8", img)}
        refs["cases"][name] = measures(img, out_dir, name)
    with open(os.path.join(out_dir, "native_cv_refs.json"), "w") as f:
        json.dump(refs, f)


if __name__ == "__main__":
    main(sys.argv[1])
