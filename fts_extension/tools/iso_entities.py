#!/usr/bin/python3
"""Writes an entity list (surface form<TAB>canonical term) of country and subdivision names
in every language that Debian's iso-codes package translates them into. Countries come first
so that they win when a name folds to the same key as a subdivision's.

    iso_entities.py <output.tsv> [<iso-codes json dir> <locale dir>]
"""
import gettext
import glob
import json
import os
import sys


def translations(locale_dir, domain):
    """Every locale's catalogue for the domain, in a fixed order."""
    catalogs = []
    for path in sorted(glob.glob(os.path.join(locale_dir, "*", "LC_MESSAGES", domain + ".mo"))):
        with open(path, "rb") as f:
            catalogs.append(gettext.GNUTranslations(f)._catalog)
    return catalogs


def names(entry, fields, catalogs):
    out = []
    for field in fields:
        name = entry.get(field)
        if not name:
            continue
        out.append(name)
        for catalog in catalogs:
            translated = catalog.get(name)
            if translated:
                out.append(translated)
    return out


def main():
    output = sys.argv[1]
    json_dir = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/iso-codes/json"
    locale_dir = sys.argv[3] if len(sys.argv) > 3 else "/usr/share/locale"
    lines = []
    with open(os.path.join(json_dir, "iso_3166-1.json"), encoding="utf-8") as f:
        countries = json.load(f)["3166-1"]
    catalogs = translations(locale_dir, "iso_3166-1")
    for c in countries:
        term = "iso3166:" + c["alpha_2"].lower()
        for name in names(c, ("name", "common_name", "official_name"), catalogs):
            lines.append((name, term))
    with open(os.path.join(json_dir, "iso_3166-2.json"), encoding="utf-8") as f:
        subdivisions = json.load(f)["3166-2"]
    catalogs = translations(locale_dir, "iso_3166-2")
    for s in subdivisions:
        term = "iso3166:" + s["code"].lower()
        for name in names(s, ("name",), catalogs):
            lines.append((name, term))
    with open(output, "w", encoding="utf-8") as f:
        for name, term in lines:
            name = " ".join(name.split())
            if "\t" in name or len(name.encode("utf-8")) < 3:
                continue
            f.write(name + "\t" + term + "\n")


if __name__ == "__main__":
    main()
