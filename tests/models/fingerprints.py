"""Content fingerprints of model files and bundles, computed independently with hashlib, for the
tests of the compiled-model cache. The scheme: SHA-256 over length-framed fields ("3:abc"):
"sha256-v2", "bundle" or "file", then per file (sorted by path elements, bytewise) its relative
name ("model" for a single file) and the hex SHA-256 of its content.

    /usr/bin/python3 -m tests.models.fingerprints PATH...   # prints one fingerprint per line
"""

import hashlib
import os
import sys


def _field(h, data):
    if isinstance(data, str):
        data = data.encode()
    h.update(str(len(data)).encode() + b":" + data)


def fingerprint(path):
    path = os.fsencode(path)
    outer = hashlib.sha256()
    _field(outer, "sha256-v2")
    if os.path.isdir(path) and not os.path.islink(path):
        _field(outer, "bundle")
        files = []
        for root, _dirs, names in os.walk(path):
            for name in names:
                full = os.path.join(root, name)
                files.append(os.path.relpath(full, path).split(b"/"))
        for parts in sorted(files):
            _field(outer, b"/".join(parts))
            with open(os.path.join(path, *parts), "rb") as f:
                _field(outer, hashlib.sha256(f.read()).hexdigest())
    else:
        _field(outer, "file")
        _field(outer, "model")
        with open(path, "rb") as f:
            _field(outer, hashlib.sha256(f.read()).hexdigest())
    return outer.hexdigest()


if __name__ == "__main__":
    for p in sys.argv[1:]:
        print(fingerprint(p))
