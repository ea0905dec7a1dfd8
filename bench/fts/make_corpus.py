#!/usr/bin/python3
"""Generates the mixed-language corpus for the full-text tokenizer benchmark: one document a
line, built from real sentences (the translations in the machine's message catalogues) in
Chinese, Japanese, Thai, Arabic, German, French, Russian, Korean and English, with a fixed
seed so that every run sees the same text. Some documents mix two languages.

    make_corpus.py <output file> [<size in MB, default 48>]
"""
import gettext
import glob
import os
import random
import sys

LANGUAGES = ["zh_CN", "ja", "th", "ar", "de", "fr", "ru", "ko"]


def sentences(language):
    out = []
    english = []
    for path in sorted(glob.glob(os.path.join("/usr/share/locale", language, "LC_MESSAGES", "*.mo"))):
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except Exception:
            continue
        for msgid, msgstr in catalog.items():
            if not isinstance(msgid, str) or not isinstance(msgstr, str) or not msgid:
                continue
            text = " ".join(msgstr.replace("%", " ").split())
            if len(text) >= 8:
                out.append(text)
            source = " ".join(msgid.replace("%", " ").split())
            if len(source) >= 8:
                english.append(source)
    return out, english


def main():
    output = sys.argv[1]
    target = int(sys.argv[2] if len(sys.argv) > 2 else 48) * 1000 * 1000
    pools = {}
    english = []
    for language in LANGUAGES:
        pools[language], en = sentences(language)
        english.extend(en)
    pools["en"] = sorted(set(english))
    pools = {k: v for k, v in pools.items() if v}
    names = sorted(pools)
    rng = random.Random(20261217)
    written = 0
    with open(output, "w", encoding="utf-8") as f:
        while written < target:
            first = rng.choice(names)
            langs = [first] if rng.random() < 0.8 else [first, rng.choice(names)]
            parts = []
            size = 0
            goal = rng.randint(200, 3000)
            while size < goal:
                s = rng.choice(pools[rng.choice(langs)])
                parts.append(s)
                size += len(s.encode("utf-8")) + 1
            line = " ".join(parts).replace("\n", " ") + "\n"
            f.write(line)
            written += len(line.encode("utf-8"))
    print("%s: %d bytes" % (output, written))


if __name__ == "__main__":
    main()
