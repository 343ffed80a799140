#!/usr/bin/env python3
"""Helpers of bench/release_pairs.sh.

  tree_pair.py manifest BASE NEW PREFIX OUT   a hotfix manifest for mkfix whose
                                              entries turn BASE into NEW
  tree_pair.py snapshot DIR                   one line per path below DIR:
                                              type, mode, link target or
                                              SHA-256, path
  tree_pair.py compare WANT GOT               the paths whose lines differ
  tree_pair.py component KIND NAME BASE NEW OUT
                                              a hotfix manifest with one
                                              component entry NAME of KIND
                                              whose content is NEW (a jvm
                                              entry is made from BASE to NEW)

The manifest's release trees are BASE/.. and NEW/.. (PREFIX is the trees'
directory name inside them, e.g. "tree"). A file that differs in bytes or
mode is replaced (patched when it is large), a file only in NEW is added, a
file only in BASE is removed. Symbolic links are entries like files.
"""
import hashlib
import json
import os
import stat
import sys

PATCH_FROM = 256 * 1024  # changed files this large go as patch entries


def walk(root):
    """Relative path -> lstat result, for every path below root."""
    paths = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            paths[os.path.relpath(full, root)] = os.lstat(full)
    return paths


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def describe(root, rel, st):
    full = os.path.join(root, rel)
    mode = "%04o" % stat.S_IMODE(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        return "l %s -> %s" % (mode, os.readlink(full))
    if stat.S_ISDIR(st.st_mode):
        return "d %s" % mode
    if stat.S_ISREG(st.st_mode):
        return "f %s %s" % (mode, digest(full))
    return "? %s" % mode


def snapshot(root):
    return {rel: describe(root, rel, st) for rel, st in walk(root).items()}


def entry_name(prefix, rel):
    return prefix + "\\" + rel.replace("/", "\\")


def manifest(base, new, prefix, out):
    old, nxt = walk(base), walk(new)
    files, changed_bytes = [], 0
    counts = {"replace": 0, "patch": 0, "add": 0, "remove": 0}

    def is_entry(st):
        return stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)

    for rel in sorted(set(old) | set(nxt)):
        a, b = old.get(rel), nxt.get(rel)
        if (a is not None and not is_entry(a)) or (b is not None and not is_entry(b)):
            continue
        name = entry_name(prefix, rel)
        if a is None:
            files.append({"name": name, "dir": "program", "action": "replace"})
            counts["add"] += 1
            changed_bytes += b.st_size
        elif b is None:
            files.append({"name": name, "dir": "program", "action": "remove"})
            counts["remove"] += 1
        elif describe(base, rel, a) != describe(new, rel, b):
            large = stat.S_ISREG(a.st_mode) and stat.S_ISREG(b.st_mode) and b.st_size >= PATCH_FROM
            action = "patch" if large else "replace"
            files.append({"name": name, "dir": "program", "action": action})
            counts[action] += 1
            changed_bytes += b.st_size
    doc = {
        "kind": "hotfix",
        "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": os.path.dirname(os.path.abspath(base))},
        "new": {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": os.path.dirname(os.path.abspath(new))},
        "files": files,
        "license": "license.txt",
    }
    with open(os.path.join(os.path.dirname(os.path.abspath(out)), "license.txt"), "w") as f:
        f.write("Licence of a release pair built for the benchmark.\n")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
    print("%d entries (%d replaced, %d patched, %d added, %d removed), %.1f MB of new content"
          % (len(files), counts["replace"], counts["patch"], counts["add"], counts["remove"], changed_bytes / 1e6))


def write_manifest(out, files, counts_text):
    here = os.path.dirname(os.path.abspath(out))
    for side in ("empty-base", "empty-new"):
        os.makedirs(os.path.join(here, side), exist_ok=True)
    doc = {
        "kind": "hotfix",
        "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": os.path.join(here, "empty-base")},
        "new": {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": os.path.join(here, "empty-new")},
        "files": files,
        "license": "license.txt",
    }
    with open(os.path.join(here, "license.txt"), "w") as f:
        f.write("Licence of a release pair built for the benchmark.\n")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
    print(counts_text)


def component(kind, name, base, new, out):
    where = {"ckeditor": "data", "dojo": "data", "jvm": "program", "hts": "program", "osgi": "program"}[kind]
    source = {"kind": kind, "tree": os.path.abspath(new)}
    if kind == "jvm":
        source["base"] = os.path.abspath(base)
    paths = walk(new)
    size = sum(st.st_size for st in paths.values() if stat.S_ISREG(st.st_mode))
    links = sum(1 for st in paths.values() if stat.S_ISLNK(st.st_mode))
    write_manifest(out, [{"name": name, "dir": where, "action": "replace", "component": source}],
                   "1 component entry (%s): %d paths, %d links, %.1f MB in the new tree"
                   % (kind, len(paths), links, size / 1e6))


def compare(want, got):
    a, b = snapshot(want), snapshot(got)
    differ = 0
    for rel in sorted(set(a) | set(b)):
        if a.get(rel) != b.get(rel):
            differ += 1
            if differ <= 10:
                print("  %s: want %s, got %s" % (rel, a.get(rel, "nothing"), b.get(rel, "nothing")))
    print("%d of %d paths differ" % (differ, len(set(a) | set(b))))
    return 1 if differ else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "manifest":
        manifest(argv[2], argv[3], argv[4], argv[5])
        return 0
    if len(argv) == 3 and argv[1] == "snapshot":
        for rel, line in sorted(snapshot(argv[2]).items()):
            print(line, rel)
        return 0
    if len(argv) == 7 and argv[1] == "component":
        component(argv[2], argv[3], argv[4], argv[5], argv[6])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return compare(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
