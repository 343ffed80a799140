#!/usr/bin/env python3
"""Helpers of bench/speed_table.sh.

  speed_table.py trees DIR FILES BYTES PATCHED
      DIR/base and DIR/new: FILES files of about BYTES in all (the new
      side), taken from this machine's /usr/share and /usr/lib. PATCHED of
      them are patch entries (new = base changed at a few places), the
      others replace entries (new = another file of the machine). Writes
      DIR/manifest.json, DIR/license.txt and DIR/names.txt (the new tree's
      paths, for the cabinet).
  speed_table.py bigfile DIR MIB PLACES
      one patch entry: a file of MIB MiB of the machine's files, the new
      side changed at PLACES places spread over it.
  speed_table.py onefile DIR MIB [PAYLOAD]
      one replace entry of MIB MiB: the base and new sides are different
      stretches of the machine's files; PAYLOAD (dcl or zstd) forces how
      mkfix carries it, else it takes the smaller.
  speed_table.py measure RESULTS SCENARIO PAIR WHAT OUT -- COMMAND...
      runs COMMAND (standard output and error into OUT), appends one JSON
      line to RESULTS: wall, user and system seconds, peak resident size
      and the /proc/PID/io counters of the whole run, children included;
      exits with COMMAND's status.
  speed_table.py calls RESULTS SCENARIO WHAT ENTRIES STRACE_OUT
      appends the system call count of an `strace -f -c` summary.
  speed_table.py info RESULTS SCENARIO KEY=VALUE...
      appends what the table says about a scenario (sizes, where it ran).
  speed_table.py table RESULTS
      the Markdown table of everything RESULTS holds.
"""
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time

BASE_LABEL = "Release 11.0.1FP9|June 03, 2024"
NEW_LABEL = "Release 11.0.1FP9 HF17|December 18, 2024"
SAFE = re.compile(r"^[A-Za-z0-9/._-]+$")


def machine_files(low, high):
    """(path, size) of the regular files of /usr/share and /usr/lib sized in
    [low, high], sorted by path, so that a machine gives the same pick."""
    found = []
    for root in ("/usr/share", "/usr/lib"):
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                path = os.path.join(dirpath, name)
                if not SAFE.match(path) or len(path) > 160:
                    continue
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if (st.st_mode & 0o170000) == 0o100000 and low <= st.st_size <= high and os.access(path, os.R_OK):
                    found.append((path, st.st_size))
    found.sort()
    return found


def pick(candidates, count, total, rng):
    """count files whose sizes add up to about total: each accepted when
    its size is near the mean the rest still needs."""
    order = list(range(len(candidates)))
    rng.shuffle(order)
    chosen, made = [], 0
    for seen, i in enumerate(order):
        if len(chosen) == count:
            break
        size = candidates[i][1]
        rest = (total - made) / (count - len(chosen))
        # Near the end of the candidates every one is taken.
        if rest / 2 <= size <= rest * 2 or len(order) - seen <= count - len(chosen):
            chosen.append(candidates[i])
            made += size
    if len(chosen) < count:
        sys.exit("speed_table: this machine has too few files of that size in /usr")
    return chosen


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def changed_at(data, places, seed):
    """data with `places` runs of 8 bytes flipped, spread evenly: a patch
    whose delta is small."""
    out = bytearray(data)
    step = max(1, len(out) // places)
    for p in range(places):
        at = p * step + (seed * 7919 + p * 104729) % max(1, step - 8)
        for i in range(at, min(at + 8, len(out))):
            out[i] ^= 0x5A
    return bytes(out)


def entry_name(rel):
    return rel.replace("/", "\\")


def write_manifest(dirname, entries, payload=None):
    files = [{"name": entry_name(rel), "dir": "program", "action": action} for rel, action in entries]
    if payload:
        for f in files:
            f["payload"] = payload
    doc = {
        "kind": "hotfix",
        "base": {"label": BASE_LABEL, "tree": "base"},
        "new": {"label": NEW_LABEL, "tree": "new"},
        "files": files,
        "license": "license.txt",
    }
    with open(os.path.join(dirname, "license.txt"), "w") as f:
        f.write("Licence of a package built for the benchmark.\n")
    with open(os.path.join(dirname, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(dirname, "names.txt"), "w") as f:
        for rel, _ in entries:
            f.write(rel + "\n")


def trees(dirname, count, total, patched):
    mean = total / count
    rng = random.Random(count * 31 + total)
    candidates = machine_files(max(1, int(mean / 4)), int(mean * 3))
    # Each replace entry takes two files of the machine (base and new).
    chosen = pick(candidates, count + (count - patched), total + (count - patched) * mean, rng)
    entries, base_bytes, new_bytes = [], 0, 0
    for n in range(count):
        src, _ = chosen[n]
        rel = "t/%s" % src[len("/usr/"):]
        base = read(src)
        if n < patched:
            action, new = "patch", changed_at(base, 3, n)
        else:
            action, new = "replace", read(chosen[count + n - patched][0])
        write(os.path.join(dirname, "base", rel), base)
        write(os.path.join(dirname, "new", rel), new)
        entries.append((rel, action))
        base_bytes += len(base)
        new_bytes += len(new)
    write_manifest(dirname, entries)
    print("%d files (%d patched, %d replaced): base %.1f MB, new %.1f MB"
          % (count, patched, count - patched, base_bytes / 1e6, new_bytes / 1e6))


def stretch(size, skip):
    """size bytes of the machine's larger files, concatenated from the
    skip-th one on (again from the first when they run out)."""
    files = machine_files(1 << 20, 64 << 20)
    if not files:
        sys.exit("speed_table: no file of 1 MiB or more in /usr")
    out, i = bytearray(), skip
    while len(out) < size:
        out += read(files[i % len(files)][0])
        i += 1
    return bytes(out[:size])


def bigfile(dirname, mib, places):
    base = stretch(mib << 20, 0)
    write(os.path.join(dirname, "base", "big", "huge.bin"), base)
    write(os.path.join(dirname, "new", "big", "huge.bin"), changed_at(base, places, 1))
    write_manifest(dirname, [("big/huge.bin", "patch")])
    print("one file of %d MiB patched at %d places" % (mib, places))


def onefile(dirname, mib, payload=None):
    write(os.path.join(dirname, "base", "big", "whole.bin"), stretch(mib << 20, 0))
    write(os.path.join(dirname, "new", "big", "whole.bin"), stretch(mib << 20, 7))
    write_manifest(dirname, [("big/whole.bin", "replace")], payload)
    print("one replace entry of %d MiB%s" % (mib, " (%s)" % payload if payload else ""))


def proc_io(pid):
    values = {}
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                key, value = line.split(":")
                values[key] = int(value)
    except OSError:
        pass
    return values


def measure(results, scenario, pair, what, out, command):
    # A child's peak resident size counts the memory it had before its exec,
    # which for a child of this interpreter is the interpreter's (about
    # 16 MiB); /usr/bin/time, small itself, reports its own child's.
    peak_file = out + ".peak"
    if os.access("/usr/bin/time", os.X_OK):
        command = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + command
    with open(out, "wb") as sink:
        start = time.perf_counter()
        proc = subprocess.Popen(command, stdout=sink, stderr=subprocess.STDOUT)
        # Still a zombie after this wait: its /proc/PID/io then holds the
        # whole run, the children it reaped included.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        wall = time.perf_counter() - start
        io = proc_io(proc.pid)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss
    try:
        with open(peak_file) as f:
            peak = int(f.read().split()[-1])
        os.unlink(peak_file)
    except (OSError, ValueError, IndexError):
        pass
    record = {"scenario": scenario, "pair": int(pair), "what": what, "wall": wall,
              "user": usage.ru_utime, "sys": usage.ru_stime, "maxrss_kb": peak,
              "rchar": io.get("rchar"), "wchar": io.get("wchar"),
              "read_bytes": io.get("read_bytes"), "write_bytes": io.get("write_bytes"),
              "status": proc.returncode}
    with open(results, "a") as f:
        f.write(json.dumps(record) + "\n")
    return proc.returncode


def calls(results, scenario, what, entries, strace_out):
    total, top = None, []
    with open(strace_out) as f:
        for line in f:
            fields = line.split()
            if not fields or not re.match(r"^[0-9.]+$", fields[0]):
                continue
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                top.append((int(fields[3]), fields[-1]))
    if total is None:
        sys.exit("speed_table: no summary in %s" % strace_out)
    top.sort(reverse=True)
    record = {"scenario": scenario, "pair": 0, "what": what, "calls": total, "entries": int(entries),
              "top": top[:6]}
    with open(results, "a") as f:
        f.write(json.dumps(record) + "\n")


def info(results, scenario, pairs):
    record = {"scenario": scenario, "pair": 0, "what": "info"}
    for pair in pairs:
        key, value = pair.split("=", 1)
        record[key] = int(value) if re.match(r"^-?[0-9]+$", value) else value
    with open(results, "a") as f:
        f.write(json.dumps(record) + "\n")


# --- the table ---------------------------------------------------------

def load(results):
    records = []
    with open(results) as f:
        for line in f:
            records.append(json.loads(line))
    return records


class Scenario:
    def __init__(self, records, name):
        self.records = [r for r in records if r["scenario"] == name]
        self.info = {}
        for r in self.records:
            if r["what"] == "info":
                self.info.update(r)

    def __bool__(self):
        return any(r["what"] != "info" for r in self.records)

    def values(self, what, key):
        return [r[key] for r in self.records if r["what"] == what]

    def by_pair(self, what):
        return {r["pair"]: r for r in self.records if r["what"] == what and r["pair"] > 0}

    def time(self, what, cpu=False):
        rows = self.by_pair(what).values()
        return statistics.median([(r["user"] + r["sys"]) if cpu else r["wall"] for r in rows])

    def ratio(self, what, ref, cpu=False):
        """The median of the per-pair ratios: each pair was run side by side."""
        a, b = self.by_pair(what), self.by_pair(ref)
        key = (lambda r: r["user"] + r["sys"]) if cpu else (lambda r: r["wall"])
        ratios = [key(a[p]) / key(b[p]) for p in sorted(a) if p in b and key(b[p]) > 0]
        return statistics.median(ratios), len(ratios)


def mb(n):
    return "%.1f MB" % (n / 1e6)


def gib(n):
    return "%.2f GiB" % (n / 2 ** 30) if n is not None else "n/a"


def tree_row(s, where, with_cp):
    i = s.info
    work = ("whole upgrade of {:,} files / {} ({:,} patch entries, {:,} replace entries), {}"
            .format(i["files"], mb(i["bytes"]), i["patch"], i["replace"], where))
    refs = ["`gcab -x` %.2f s" % s.time("gcab")]
    if with_cp:
        refs.append("`cp -a` %.2f s" % s.time("cp"))
    up, n = s.ratio("upgrade", "gcab")
    down, _ = s.ratio("revert", "gcab")
    parts = ["upgrade / gcab -x **%.2fx** (%.2f s)" % (up, s.time("upgrade")),
             "revert / gcab -x %.2fx (%.2f s)" % (down, s.time("revert"))]
    if with_cp:
        parts.append("upgrade / cp -a %.2fx" % s.ratio("upgrade", "cp")[0])
    cpu_up, _ = s.ratio("upgrade", "gcab", cpu=True)
    cpu_down, _ = s.ratio("revert", "gcab", cpu=True)
    parts.append("CPU: upgrade / gcab -x %.2fx (%.2f s against %.2f s), revert / gcab -x %.2fx"
                 % (cpu_up, s.time("upgrade", True), s.time("gcab", True), cpu_down))
    parts.append("%d pairs" % n)
    return "| %s | %s | %s |" % (work, ", ".join(refs), "; ".join(parts))


def table(results):
    records = load(results)
    rows = []
    ext4, tmpfs, small = Scenario(records, "ext4"), Scenario(records, "tmpfs"), Scenario(records, "small")
    if ext4:
        rows.append(tree_row(ext4, ext4.info["where"], False))
    if tmpfs:
        rows.append(tree_row(tmpfs, tmpfs.info["where"], False))
    if small:
        rows.append(tree_row(small, small.info["where"], True))
    big = Scenario(records, "big")
    if big:
        i = big.info
        up = big.by_pair("upgrade")
        cp = big.by_pair("cp")
        first_up, first_cp = up[min(up)], cp[min(cp)]
        ratio, n = big.ratio("upgrade", "cp")
        rows.append("| upgrade of one %d MiB file patched at %d places, %s (%s) | `cp -a` of the file %.2f s | "
                    "**%.2fx** (%.2f s), %d pairs; the run read %s and wrote %s through system calls "
                    "(rchar/wchar), %s to the device; `cp -a` %s and %s; revert %.2f s |"
                    % (i["mib"], i["places"], i["fs"], i["where"], big.time("cp"), ratio, big.time("upgrade"), n,
                       gib(first_up["rchar"]), gib(first_up["wchar"]), gib(first_up["write_bytes"]),
                       gib(first_cp["rchar"]), gib(first_cp["wchar"]), big.time("revert")))
    rss = Scenario(records, "rss")
    if rss:
        carried = " (%s)" % rss.info["payload"] if rss.info.get("payload") else ""
        rows.append("| peak memory, one %d MiB replace entry%s | — | upgrade **%.1f MiB** peak RSS, revert %.1f MiB "
                    "(the run and the children it waited for) |"
                    % (rss.info["mib"], carried, max(rss.values("upgrade", "maxrss_kb")) / 1024,
                       max(rss.values("revert", "maxrss_kb")) / 1024))
    mk = Scenario(records, "mkfix")
    if mk:
        r = mk.by_pair("mkfix")[1]
        rows.append("| mkfix memory and time, one %d MiB pair (%d places) | — | **%.1f MiB** peak RSS, **%.1f s** "
                    "(CPU %.1f s) |" % (mk.info["mib"], mk.info["places"], r["maxrss_kb"] / 1024, r["wall"],
                                        r["user"] + r["sys"]))
    sc = Scenario(records, "syscalls")
    if sc:
        per = {r["what"]: r["calls"] / r["entries"] for r in sc.records if "calls" in r}
        top = {r["what"]: r["top"] for r in sc.records if "calls" in r}
        e = sc.info["files"]

        def most(what):
            return ", ".join("%s %.0f" % (name, count / e) for count, name in top.get(what, [])[:4])
        rows.append("| system calls per entry, upgrade and revert ({:,}-file case, {}) | `cp -a` {:.1f}, `gcab -x` "
                    "{:.1f} per file | upgrade **{:.0f}** per entry ({}), revert **{:.0f}** ({}) |"
                    .format(e, sc.info["where"], per.get("cp", 0), per.get("gcab", 0), per.get("upgrade", 0),
                            most("upgrade"), per.get("revert", 0), most("revert")))
    iu = Scenario(records, "inuse")
    if iu:
        up, n = iu.ratio("upgrade-busy", "upgrade")
        down, _ = iu.ratio("revert-busy", "revert")
        t_up, t_busy = iu.time("upgrade"), iu.time("upgrade-busy")
        rows.append("| in-use cost with %d other (sleeping) processes alive (%s-file case, %s) | — | upgrade %.2f s "
                    "alone, %.2f s with them (%.2fx; the in-use checks' share of the run **%.0f%%**); revert "
                    "%.2f s, %.2f s (%.2fx); %d pairs |"
                    % (iu.info["helpers"], "{:,}".format(iu.info["files"]), iu.info["where"], t_up, t_busy, up,
                       100 * (1 - 1 / up), iu.time("revert"), iu.time("revert-busy"), down, n))
    print("| work | reference | ours / reference (time) |")
    print("|---|---|---|")
    for row in rows:
        print(row)


def main(argv):
    if len(argv) == 6 and argv[1] == "trees":
        trees(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
        return 0
    if len(argv) == 5 and argv[1] == "bigfile":
        bigfile(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) in (4, 5) and argv[1] == "onefile":
        onefile(argv[2], int(argv[3]), argv[4] if len(argv) == 5 else None)
        return 0
    if len(argv) > 8 and argv[1] == "measure" and argv[7] == "--":
        return measure(argv[2], argv[3], argv[4], argv[5], argv[6], argv[8:])
    if len(argv) == 7 and argv[1] == "calls":
        calls(argv[2], argv[3], argv[4], argv[5], argv[6])
        return 0
    if len(argv) > 4 and argv[1] == "info":
        info(argv[2], argv[3], argv[4:])
        return 0
    if len(argv) == 3 and argv[1] == "table":
        table(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
