"""The same tokenizer.json carried as a ".vez" text blob (alone, and beside a preprocessor
configuration in "processor.vez") and as GGUF tokenizer keys.

usage: tokenizer_sources.py OUT_DIR LIBGGML_BASE TOKENIZER_JSON
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from model_files import ARRAY, I32, STRING, write_gguf  # noqa: E402
from vez_file import Writer  # noqa: E402

out, _, source = sys.argv[1:4]
text = open(source, encoding="utf-8").read()
doc = json.loads(text)

cache = Writer()
cache.blobs["qwen35/tokenizer.json"] = text
cache.write(os.path.join(out, "tokenizer.vez"))
# The same with the processor's image settings beside it.
cache.blobs["qwen35/preprocessor_config.json"] = json.dumps({
    "size": {"shortest_edge": 4096, "longest_edge": 1000000}, "patch_size": 14, "temporal_patch_size": 1,
    "merge_size": 3, "image_mean": [0.25, 1, 0.75], "image_std": [2, 0.5, 0.125]})
cache.write(os.path.join(out, "processor.vez"))

vocab = dict(doc["model"]["vocab"])
types = {}
for added in doc["added_tokens"]:
    vocab[added["content"]] = added["id"]
    # control tokens for the special ones, user-defined for the other added tokens
    types[added["id"]] = 3 if added["special"] else 4
size = max(vocab.values()) + 1
tokens = [""] * size
for token, i in vocab.items():
    tokens[i] = token
merges = [m if isinstance(m, str) else " ".join(m) for m in doc["model"]["merges"]]
kvs = [
    ("tokenizer.ggml.model", STRING, "gpt2"),
    ("tokenizer.ggml.tokens", ARRAY, (STRING, tokens)),
    ("tokenizer.ggml.token_type", ARRAY, (I32, [types.get(i, 1) for i in range(size)])),
    ("tokenizer.ggml.merges", ARRAY, (STRING, merges)),
]
write_gguf(os.path.join(out, "tokenizer.gguf"), kvs, [])

# Small GGUF vocabularies: special tokens by name pattern and by token type, and a type list
# of the wrong length.
small = ["a", "b", "ab", "<|x|>", "<think>", "tool"]
small_kvs = [("tokenizer.ggml.tokens", ARRAY, (STRING, small)), ("tokenizer.ggml.merges", ARRAY, (STRING, ["a b"]))]
write_gguf(os.path.join(out, "names.gguf"), small_kvs, [])
write_gguf(os.path.join(out, "types.gguf"), small_kvs + [("tokenizer.ggml.token_type", ARRAY, (I32, [1, 1, 1, 1, 1, 4]))], [])
write_gguf(os.path.join(out, "short_types.gguf"), small_kvs + [("tokenizer.ggml.token_type", ARRAY, (I32, [1]))], [])
write_gguf(os.path.join(out, "no_merges.gguf"), small_kvs[:1], [])
