"""Class-prototype safetensors files of the video tasks (12 × 1024 and 10 × 1024, random unit
rows), crafted variants one fault away from loading, and frame embeddings with the cosines and
tempered-softmax probabilities numpy computes for them.

    /usr/bin/python3 -m tests.models.video_prototypes OUT_DIR

writes OUT_DIR/prototype_refs.json and the files it names.
"""

import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "vez", "weights", "testdata"))
import model_files as mf  # noqa: E402

TEMPERATURE = 0.07


def _raw(path, header_text, data=b"", size=None):
    blob = header_text.encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(blob) if size is None else size) + blob + data)
    return os.path.basename(path)


def _crafted(out_dir, rows, dim, rng):
    values = rng.standard_normal((rows, dim)).astype(np.float32)
    good = values.tobytes()

    def header(**entry):
        tensor = {"dtype": "F32", "shape": [rows, dim], "data_offsets": [0, len(good)]}
        tensor.update(entry)
        tensor = {k: v for k, v in tensor.items() if v is not None}
        return json.dumps({"class_prototypes": tensor})

    p = lambda name: os.path.join(out_dir, "r%d_%s" % (rows, name))
    # Header bytes that stop short of the 8-byte length.
    with open(p("short.safetensors"), "wb") as f:
        f.write(b"\x10\x00\x00")
    shape_text = "class_prototypes shape does not match expected %dx%d" % (rows, dim)
    cases = [
        (_raw(p("size0.safetensors"), "{}", size=0), "class prototypes safetensors header size is invalid"),
        (_raw(p("size_over.safetensors"), "{}", size=16777217), "class prototypes safetensors header size is invalid"),
        (_raw(p("size_max.safetensors"), "{}", size=16777216), "class prototypes safetensors JSON header is truncated"),
        (os.path.basename(p("short.safetensors")), "class prototypes safetensors header is truncated: "),
        (_raw(p("not_json.safetensors"), "{nope", good), "class prototypes safetensors parse failed: "),
        (_raw(p("other.safetensors"), json.dumps({"weights": {}}), good), "class_prototypes tensor is missing from "),
        (_raw(p("f16.safetensors"), header(dtype="F16"), good), "class_prototypes must use F32 dtype"),
        (_raw(p("no_dtype.safetensors"), header(dtype=None), good), "class_prototypes must use F32 dtype"),
        (_raw(p("no_offsets.safetensors"), header(data_offsets=None), good), "class prototypes safetensors parse failed: "),
        (_raw(p("shape768.safetensors"), header(shape=[rows, 768]), good), shape_text),
        (_raw(p("shape3d.safetensors"), header(shape=[rows, dim, 1]), good), shape_text),
        (_raw(p("offsets_short.safetensors"), header(data_offsets=[0, len(good) - 1]), good),
         "class_prototypes data offsets are invalid"),
        (_raw(p("offsets_reversed.safetensors"), header(data_offsets=[len(good), 0]), good),
         "class_prototypes data offsets are invalid"),
        (_raw(p("truncated.safetensors"), header(), good[:-4]), "class_prototypes tensor data is truncated"),
    ]
    nan_values = values.copy()
    nan_values[3, 17] = np.nan
    cases.append((_raw(p("nan.safetensors"), header(), nan_values.tobytes()),
                  "INFERENCE_FAILED: class_prototypes contains non-finite values"))
    # Valid: data 100 bytes into the data section, after unrelated bytes.
    offset = _raw(p("offset100.safetensors"), header(data_offsets=[100, 100 + len(good)]), b"\x7f" * 100 + good)
    return cases, offset, values


def _unit(rows):
    norms = np.sqrt((rows.astype(np.float64) ** 2).sum(axis=-1, keepdims=True))
    norms[norms == 0] = 1.0
    return rows.astype(np.float64) / norms


def _scores(embeddings, prototypes):
    cos = _unit(embeddings) @ _unit(prototypes).T
    mean = cos.mean(axis=0)
    logits = mean / TEMPERATURE
    e = np.exp(logits - logits.max())
    return cos, mean, e / e.sum()


def main(out_dir):
    rng = np.random.default_rng(1104)
    refs = {"temperature": TEMPERATURE, "sets": []}
    for rows in (12, 10):
        values = rng.standard_normal((rows, 1024)).astype(np.float32) * 3
        values[rows - 1] = 0  # a zero row stays zero
        name = "prototypes%d.safetensors" % rows
        mf.write_safetensors(os.path.join(out_dir, name), {"class_prototypes": values, "other": values[:2]},
                             metadata={"classes": str(rows)})
        frames = rng.standard_normal((4, 1024)).astype(np.float32)
        frames[1] = values[2] * np.float32(3.7)  # cosine 1 with class 2
        cos, mean, probs = _scores(frames, values)
        embed = "frames%d.f32" % rows
        frames.tofile(os.path.join(out_dir, embed))
        cases, offset, offset_values = _crafted(out_dir, rows, 1024, rng)
        refs["sets"].append({
            "rows": rows, "file": name, "unit": _write_unit(out_dir, rows, values), "frames": embed, "frame_count": 4,
            "cosine": cos.tolist(), "mean": mean.tolist(), "probabilities": probs.tolist(),
            "crafted": [{"file": f, "error": e} for f, e in cases],
            "offset_file": offset, "offset_unit": _write_unit(out_dir, rows, offset_values, "offset_"),
        })
    with open(os.path.join(out_dir, "prototype_refs.json"), "w") as f:
        json.dump(refs, f)


def _write_unit(out_dir, rows, values, prefix=""):
    name = "%sunit%d.f32" % (prefix, rows)
    _unit(values).astype(np.float32).tofile(os.path.join(out_dir, name))
    return name


if __name__ == "__main__":
    main(sys.argv[1])
