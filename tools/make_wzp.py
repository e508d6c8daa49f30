#!/usr/bin/env python3
"""Builds a card update file (.wzp) from a folder.

A .wzp is a zip archive whose entries are paths relative to the application
folder, e.g. KVAP01/Shell.exe; the updater ZORaveze unpacks it there.
Entries are sorted and carry a fixed time stamp, so the same folder always
gives the same bytes.

    tools/make_wzp.py images/update/src/VIZAV images/update/card/VIZAV.wzp
"""
import os
import sys
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)


def build(folder, out):
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        rel_root = os.path.relpath(root, folder)
        for name in sorted(files):
            rel = name if rel_root == "." else os.path.join(rel_root, name)
            entries.append(rel.replace(os.sep, "/"))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for rel in sorted(entries):
            info = zipfile.ZipInfo(rel, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(os.path.join(folder, rel), "rb") as f:
                z.writestr(info, f.read())
    return len(entries)


def main(argv):
    if len(argv) != 3 or not os.path.isdir(argv[1]):
        print("usage: make_wzp.py SOURCE_FOLDER OUT.wzp", file=sys.stderr)
        return 2
    n = build(argv[1], argv[2])
    print(f"{argv[2]}: {n} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
