"""Tiny models and their numpy references, shared by every test that needs a model.

One module per model family (layers, sampling, onnx networks, ...). Each module writes small
random weights in the real file formats (through the writers in vez/weights/testdata) together
with the inputs and the outputs numpy computes for them, so a C++ test compares its own result
with an independent computation. Run a module with Debian's interpreter (/usr/bin/python3, which
has numpy and onnx):

    /usr/bin/python3 -m tests.models.<family> OUT_DIR [case ...]

from the repository root (tests pass their working directory or set PYTHONPATH to it).
"""
