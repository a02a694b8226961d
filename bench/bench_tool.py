#!/usr/bin/env python3
"""Helpers of scripts/bench.sh: the input trees of the archive figures, the
bytes a traced run read from a file, and the summary tables.

  bench_tool.py mix DIR            text, binaries and compressed files of this machine
  bench_tool.py large DIR          a large text file and a large random one
  bench_tool.py many ZIP           a ZIP with 20 000 entries (Python's zipfile, level 6)
  bench_tool.py flat ZIP COUNT     COUNT small files in one directory (Python's zipfile, level 6)
  bench_tool.py tree DIR           about 23 000 files: headers, the Python library and programs
  bench_tool.py calls LOG FILES    system calls per file from strace -c -f output
  bench_tool.py readbytes LOG FILE bytes read from FILE in an strace log
  bench_tool.py summary OUT.md RESULTS_DIR   the tables of docs/performance.md
"""
import glob
import json
import os
import random
import re
import shutil
import statistics
import sys
import zipfile

MIB = 1 << 20
# Names that Windows reserves for devices, with or without an extension: the
# engine refuses to write them, unzip on Linux does not, so they stay out.
DEVICES = {"con", "prn", "aux", "nul"} | {f"com{i}" for i in range(1, 10)} | {f"lpt{i}" for i in range(1, 10)}


def regular_files(roots, pattern=None):
    for root in roots:
        for base, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                p = os.path.join(base, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                if pattern and not re.search(pattern, f):
                    continue
                yield p


def copy_budget(sources, dest, budget, seen, min_size=1, max_size=64 * MIB, max_files=None, spellings=None):
    """Copies files in order until `budget` bytes (or `max_files`); keeps names
    that a Windows file system can hold apart (no device names, no case-only
    twins)."""
    total = 0
    count = 0
    for src in sources:
        if max_files is not None and count >= max_files:
            break
        try:
            size = os.path.getsize(src)
        except OSError:
            continue
        if size < min_size or size > max_size or total + size > budget:
            continue
        rel = src.lstrip("/")
        parts = rel.split("/")
        if any(p.split(".")[0].lower() in DEVICES for p in parts):
            continue
        if any(c in rel for c in ':*?"<>|\\') or len(rel) > 150:
            continue
        key = rel.lower()
        if key in seen:
            continue
        # Every directory on the way keeps one spelling too ("pod" and "Pod"
        # would be one directory on Windows).
        dirs = ["/".join(parts[:i]) for i in range(1, len(parts))]
        if spellings is not None and any(spellings.get(d.lower(), d) != d for d in dirs):
            continue
        target = os.path.join(dest, rel)
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(src, target)
        except OSError:
            continue
        seen.add(key)
        if spellings is not None:
            for d in dirs:
                spellings.setdefault(d.lower(), d)
        total += size
        count += 1
        if total >= budget * 0.98:
            break
    return count, total


def pseudo_random_file(path, size, seed):
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(rnd.randbytes(n))
            left -= n


def words_file(path, size, seed):
    vocab = ("the of and patch file version install game data archive entry to in is that a for with player "
             "level texture sound map update restart windows folder shortcut script registry copy shared "
             "language product build branch check value block string").split()
    rnd = random.Random(seed)
    with open(path, "w") as f:
        written = 0
        while written < size:
            line = " ".join(vocab[int(len(vocab) * rnd.random() ** 2)] for _ in range(12)) + "\n"
            f.write(line)
            written += len(line)


def cmd_mix(dest):
    """About 570 MiB of input that zip -6 packs to about 300 MiB."""
    os.makedirs(dest, exist_ok=True)
    seen = set()
    report = {}
    corpora = os.environ.get("PATCHER_CORPORA", "")
    text_roots = ["/usr/include", "/usr/share/perl", "/usr/share/perl5", "/usr/lib/python3"] + ([corpora] if corpora else [])
    report["text"] = copy_budget(regular_files(text_roots, r"\.(h|hpp|c|cc|py|pm|pl|txt|html|md)$|^[a-z0-9]+$"),
                                 os.path.join(dest, "text"), 150 * MIB, seen, 2048)
    report["binaries"] = copy_budget(regular_files(["/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib/gcc"],
                                                   r"\.so|\.a$|^[^.]+$"),
                                     os.path.join(dest, "bin"), 250 * MIB, seen)
    compressed_roots = ["/usr/share/java", "/usr/share/man", "/usr/share/doc", "/usr/share/icons", "/var/cache/apt/archives"]
    if corpora:
        compressed_roots.insert(0, os.path.join(corpora, "snappy"))
    n, b = copy_budget(regular_files(compressed_roots, r"\.(gz|xz|bz2|jar|zip|png|jpe?g|deb)$"),
                       os.path.join(dest, "packed"), 170 * MIB, seen, 64 * 1024)
    # Top up with random data where the machine has fewer packed files.
    k = 0
    while b < 160 * MIB:
        size = min(8 * MIB, 170 * MIB - b)
        os.makedirs(os.path.join(dest, "packed", "fill"), exist_ok=True)
        pseudo_random_file(os.path.join(dest, "packed", "fill", f"part{k}.bin"), size, k)
        n, b, k = n + 1, b + size, k + 1
    report["compressed"] = (n, b)
    print(json.dumps({k: {"files": v[0], "bytes": v[1]} for k, v in report.items()}))


def cmd_large(dest):
    """A 256 MiB text file and a 640 MiB random one, for the 1 GiB archive."""
    os.makedirs(dest, exist_ok=True)
    words_file(os.path.join(dest, "words.txt"), 256 * MIB, 7)
    pseudo_random_file(os.path.join(dest, "noise.rnd"), 640 * MIB, 8)


def cmd_many(path):
    """20 000 entries of 2 KiB to 64 KiB (log-uniform), half text, half random."""
    rnd = random.Random(20000)
    vocab = [bytes(w, "ascii") for w in "alpha beta gamma delta patch file data entry level map sound texture".split()]
    text_pool = b" ".join(vocab[int(len(vocab) * rnd.random() ** 2)] for _ in range(2 * MIB // 5))
    noise_pool = rnd.randbytes(4 * MIB)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(20000):
            size = int(2048 * (32 ** rnd.random()))
            pool = text_pool if i % 2 == 0 else noise_pool
            at = rnd.randrange(0, len(pool) - size)
            z.writestr(f"data/d{i // 500:02d}/f{i:05d}.{'txt' if i % 2 == 0 else 'bin'}", pool[at:at + size])


def cmd_flat(path, count):
    """`count` files of 40 bytes to 4 KiB (log-uniform) in one directory, text."""
    rnd = random.Random(count)
    words = [b"level", b"texture", b"sound", b"map", b"script", b"entry", b"patch", b"data", b"model", b"player"]
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(count):
            size = int(40 * (100 ** rnd.random()))
            text = b" ".join(rnd.choice(words) for _ in range(size // 5 + 1))[:size]
            z.writestr(f"files/f{i:06d}.dat", text)


def cmd_tree(dest, files=23000, budget=370 * MIB):
    """A mixed tree like an installed game's: this machine's headers, its
    Python and Perl libraries and its smaller programs and shared libraries
    (96 KiB at most), about 23 000 files in all, every path distinct when
    case is folded."""
    os.makedirs(dest, exist_ok=True)
    seen = set()
    spellings = {}
    report = {}
    scripts = sorted(glob.glob("/usr/lib/python3.*")) + ["/usr/lib/python3", "/usr/share/perl5", "/usr/share/perl"]
    groups = [("headers", ["/usr/include"], 64 * MIB),
              ("scripts", scripts, 64 * MIB),
              ("programs", ["/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/lib/gcc", "/usr/lib/x86_64-linux-gnu"],
               96 * 1024)]
    count = total = 0
    for name, roots, largest in groups:
        n, b = copy_budget(regular_files(roots), dest, budget - total, seen, 0, largest, files - count, spellings)
        report[name] = {"files": n, "bytes": b}
        count += n
        total += b
    report["total"] = {"files": count, "bytes": total}
    print(json.dumps(report))


def cmd_calls(log, files):
    """Total calls and calls per file from the summary that strace -c writes."""
    total = None
    by_call = {}
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4 and parts[-1] == "total":
                total = int(parts[3])
            elif len(parts) >= 5 and parts[0][0].isdigit() and parts[-1].isidentifier():
                by_call[parts[-1]] = int(parts[3])
    top = sorted(by_call.items(), key=lambda kv: -kv[1])[:8]
    print(json.dumps({"calls": total, "files": files, "per_file": total / files if total else None,
                      "top": {k: round(v / files, 2) for k, v in top}}))


def cmd_readbytes(log, target):
    """Sums what read calls returned on the descriptors that opened `target`."""
    target = os.path.realpath(target)
    fds = {}
    total = 0
    calls = 0
    seeks = 0
    open_re = re.compile(r'^(?:\d+\s+)?open(?:at)?\((?:[^,]+, )?"([^"]*)".*\)\s+=\s+(\d+)')
    read_re = re.compile(r'^(?:\d+\s+)?(?:read|pread64|readv)\((\d+),.*\)\s+=\s+(\d+)')
    seek_re = re.compile(r'^(?:\d+\s+)?(?:lseek|_llseek)\((\d+),')
    close_re = re.compile(r'^(?:\d+\s+)?close\((\d+)\)')
    with open(log) as f:
        for line in f:
            m = open_re.match(line)
            if m:
                if os.path.realpath(m.group(1)) == target:
                    fds[int(m.group(2))] = True
                continue
            m = read_re.match(line)
            if m and int(m.group(1)) in fds:
                total += int(m.group(2))
                calls += 1
                continue
            m = seek_re.match(line)
            if m and int(m.group(1)) in fds:
                seeks += 1
                continue
            m = close_re.match(line)
            if m:
                fds.pop(int(m.group(1)), None)
    size = os.path.getsize(target)
    print(json.dumps({"bytes_read": total, "archive_bytes": size, "percent": 100.0 * total / size,
                      "read_calls": calls, "seeks": seeks}))


# --- summary ------------------------------------------------------------------


def medians(path):
    """name -> (bytes per second, label) from Google Benchmark JSON (median aggregates)."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            out[b.get("run_name", b["name"])] = (None, b.get("error_message", "error"))
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") != "aggregate" and name in out:
            continue
        out[name] = (b.get("bytes_per_second"), b.get("label", ""))
    return out


def ratio(a, b):
    return a / b if a and b else None


def fmt(x, digits=2):
    return "n/a" if x is None else f"{x:.{digits}f}"


def mbps(x):
    return "n/a" if x is None else f"{x / 1e6:.0f}"


def geomean(values):
    values = [v for v in values if v]
    return statistics.geometric_mean(values) if values else None


def inflate_table(res, peers):
    files = sorted({n.split("/", 1)[1].rsplit("/", 1)[0] for n in res if n.startswith("inflate/")},
                   key=lambda s: (not s.startswith("calgary"), not s.startswith("canterbury"), s))
    head = "| sample | engine MB/s | zlib MB/s | engine / zlib |"
    rule = "|---|---:|---:|---:|"
    if "libdeflate" in peers:
        head += " libdeflate MB/s | libdeflate / zlib | engine / libdeflate |"
        rule += "---:|---:|---:|"
    lines = [head, rule]
    ez, lz, el = [], [], []
    for f in files:
        e = res.get(f"inflate/{f}/engine", (None, ""))[0]
        z = res.get(f"inflate/{f}/zlib", (None, ""))[0]
        row = f"| {f} | {mbps(e)} | {mbps(z)} | {fmt(ratio(e, z))} |"
        ez.append(ratio(e, z))
        if "libdeflate" in peers:
            l = res.get(f"inflate/{f}/libdeflate", (None, ""))[0]
            row += f" {mbps(l)} | {fmt(ratio(l, z))} | {fmt(ratio(e, l))} |"
            lz.append(ratio(l, z))
            el.append(ratio(e, l))
        lines.append(row)
    tail = f"| **geometric mean** | | | **{fmt(geomean(ez))}** |"
    if "libdeflate" in peers:
        tail += f" | {fmt(geomean(lz))} | {fmt(geomean(el))} |"
    lines.append(tail)
    return lines, geomean(ez), (geomean(lz) if lz else None), min([r for r in ez if r] or [0])


def crc_table(res, peers):
    lines = []
    head = "| size | alignment | engine MB/s (path) | portable MB/s | zlib MB/s | engine / zlib | portable / zlib |"
    rule = "|---|---:|---:|---:|---:|---:|---:|"
    if "libdeflate" in peers:
        head += " libdeflate MB/s |"
        rule += "---:|"
    lines += [head, rule]
    fast_all, portable_all = [], []
    for size in ("1M", "64K"):
        for a in range(16):
            base = f"crc/{size}/align{a}/"
            e, label = res.get(base + "engine", (None, ""))
            p = res.get(base + "engine-portable", (None, ""))[0]
            z = res.get(base + "zlib", (None, ""))[0]
            if e is None and z is None:
                continue
            r1, r2 = ratio(e, z), ratio(p, z)
            if r1:
                fast_all.append(r1)
            if r2:
                portable_all.append(r2)
            row = f"| {size} | {a} | {mbps(e)} ({label}) | {mbps(p)} | {mbps(z)} | {fmt(r1)} | {fmt(r2)} |"
            if "libdeflate" in peers:
                row += f" {mbps(res.get(base + 'libdeflate', (None, ''))[0])} |"
            lines.append(row)
    def spread(v):
        return (min(v), statistics.median(v)) if v else (None, None)
    return lines, spread(fast_all), spread(portable_all)


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def hyperfine_medians(path):
    data = load_json(path)
    if not data:
        return {}
    return {r["command"]: r for r in data["results"]}


def cmd_summary(out, results):
    meta = load_json(os.path.join(results, "machine.json")) or {}
    lines = []
    add = lines.append
    nat_inf = medians(os.path.join(results, "inflate-linux.json"))
    nat_crc = medians(os.path.join(results, "crc-linux.json"))
    win_inf = medians(os.path.join(results, "inflate-win32.json"))
    # The decoder's loop for processors without BMI2.
    nat_base = inflate_table(medians(os.path.join(results, "inflate-linux-baseline.json")), set())[1]
    win_base = inflate_table(medians(os.path.join(results, "inflate-win32-baseline.json")), set())[1]
    win_crc = medians(os.path.join(results, "crc-win32.json"))
    inf_lines, inf_gm, inf_ld, _ = inflate_table(nat_inf, {"libdeflate"})
    crc_lines, crc_fast, crc_port = crc_table(nat_crc, {"libdeflate"})
    winf_lines, winf_gm, _, _ = inflate_table(win_inf, set())
    wcrc_lines, wcrc_fast, wcrc_port = crc_table(win_crc, set())
    ext = hyperfine_medians(os.path.join(results, "extract.json"))
    ext.update(hyperfine_medians(os.path.join(results, "extract-win32.json")))
    ext_cmds = load_json(os.path.join(results, "extract-commands.json")) or {}
    listing = load_json(os.path.join(results, "list.json")) or {}
    rss = load_json(os.path.join(results, "rss.json")) or {}

    eng = ext.get(ext_cmds.get("engine", ""), {})
    unz = ext.get(ext_cmds.get("unzip", ""), {})
    wext = ext.get(ext_cmds.get("engine-win32", ""), {})
    ext_ratio = ratio(eng.get("median"), unz.get("median"))
    wext_ratio = ratio(wext.get("median"), unz.get("median"))

    add("| what | measured as | target | native (x86-64) | Windows build (i686, under Wine) |")
    add("|---|---|---|---|---|")
    add(f"| inflate | engine / zlib throughput, geometric mean over {len([1 for n in nat_inf if n.endswith('/engine')])} samples "
        f"(per sample below; the loop for processors without BMI2 beside it) | >= 1.5 | **{fmt(inf_gm)}** "
        f"(without BMI2: {fmt(nat_base)}; libdeflate / zlib: {fmt(inf_ld)}) | **{fmt(winf_gm)}** (without BMI2: {fmt(win_base)}) |")
    def pair(p):
        return f"**{fmt(p[0])}** worst, {fmt(p[1])} median"
    add(f"| CRC-32 | update_crc / zlib crc32() over 1 MiB and 64 KiB at alignments 0-15 (32 cases) | >= 2 with CLMUL, >= 1 elsewhere "
        f"| CLMUL {pair(crc_fast)}; portable {pair(crc_port)} | CLMUL {pair(wcrc_fast)}; portable {pair(wcrc_port)} |")
    add(f"| extraction | patchkit extract / unzip -o -q wall time, median of {len(eng.get('times', []))} runs, "
        f"{fmt((meta.get('mix_archive_bytes') or 0) / MIB, 0)} MiB archive | <= 0.8 | **{fmt(ext_ratio)}** "
        f"({fmt(eng.get('median'), 3)} s vs {fmt(unz.get('median'), 3)} s) | {fmt(wext_ratio)} "
        f"({fmt(wext.get('median'), 3)} s, Wine start-up included) |")
    add(f"| measuring pass | bytes read by patchkit list / archive bytes, {listing.get('entries', 'n/a')} entries | < 5 % "
        f"| **{fmt(listing.get('percent'))} %** ({listing.get('bytes_read', 'n/a')} of {listing.get('archive_bytes', 'n/a')} bytes, "
        f"{listing.get('read_calls', 'n/a')} reads, {listing.get('seeks', 'n/a')} seeks) | |")
    add(f"| memory | peak RSS of patchkit extract, {fmt((rss.get('archive_bytes') or 0) / MIB, 0)} MiB archive | < 16 MiB "
        f"| **{fmt((rss.get('engine_kib') or 0) / 1024, 1)} MiB** (unzip: {fmt((rss.get('unzip_kib') or 0) / 1024, 1)} MiB) | |")
    files = {n: hyperfine_medians(os.path.join(results, f"files-{n}.json")) for n in ("flat5000", "flat20000", "tree")}
    def pair_of(name):
        runs = list(files[name].values())
        eng = next((r for r in runs if "patchkit" in r["command"]), {})
        unz = next((r for r in runs if r["command"].startswith("unzip")), {})
        return eng, unz
    tree = (load_json(os.path.join(results, "tree.json")) or {}).get("total", {})
    if any(files.values()):
        e5, u5 = pair_of("flat5000")
        e20, u20 = pair_of("flat20000")
        et, ut = pair_of("tree")
        n = len(e20.get("times", []))
        add(f"| new files in one directory | patchkit extract / unzip -o -q wall time, median of {n} runs, 5 000 files "
            f"| <= 1.0 | **{fmt(ratio(e5.get('median'), u5.get('median')))}** ({fmt(e5.get('median'), 3)} s vs "
            f"{fmt(u5.get('median'), 3)} s) | |")
        add(f"| | the same, 20 000 files | <= 1.0 | **{fmt(ratio(e20.get('median'), u20.get('median')))}** "
            f"({fmt(e20.get('median'), 3)} s vs {fmt(u20.get('median'), 3)} s) | |")
        add(f"| | patchkit's 20 000 files / its 5 000 | <= 5 | **{fmt(ratio(e20.get('median'), e5.get('median')))}** "
            f"(unzip: {fmt(ratio(u20.get('median'), u5.get('median')))}) | |")
        add(f"| mixed tree | the same, {tree.get('files', 'n/a')} files, {fmt((tree.get('bytes') or 0) / MIB, 0)} MiB "
            f"of headers, script libraries and programs | <= 0.8 | **{fmt(ratio(et.get('median'), ut.get('median')))}** "
            f"({fmt(et.get('median'), 3)} s vs {fmt(ut.get('median'), 3)} s; trees identical) | |")
        calls = {}
        for name in ("flat20000", "tree"):
            for who in ("engine", "unzip"):
                calls[(name, who)] = load_json(os.path.join(results, f"calls-{name}-{who}.json")) or {}
        add(f"| system calls | per file, strace -c -f, mixed tree / 20 000 files in one directory | | "
            f"{fmt(calls[('tree', 'engine')].get('per_file'), 1)} / {fmt(calls[('flat20000', 'engine')].get('per_file'), 1)} "
            f"(unzip: {fmt(calls[('tree', 'unzip')].get('per_file'), 1)} / {fmt(calls[('flat20000', 'unzip')].get('per_file'), 1)}) | |")
    add("")
    if any(files.values()):
        add("### Many files (hyperfine)")
        add("")
        add("| command | median s | mean s | min s | max s | runs |")
        add("|---|---:|---:|---:|---:|---:|")
        for name in ("flat5000", "flat20000", "tree"):
            for cmd, r in files[name].items():
                add(f"| `{cmd}` | {r['median']:.3f} | {r['mean']:.3f} | {r['min']:.3f} | {r['max']:.3f} | {len(r['times'])} |")
        add("")
        add("### System calls per file (strace -c -f, one run each)")
        add("")
        add("| archive | tool | calls per file | most frequent, per file |")
        add("|---|---|---:|---|")
        for name in ("flat20000", "tree"):
            for who in ("engine", "unzip"):
                c = calls[(name, who)]
                top = ", ".join(f"{k} {v}" for k, v in (c.get("top") or {}).items())
                add(f"| {name} | {'patchkit' if who == 'engine' else 'unzip'} | {fmt(c.get('per_file'), 1)} | {top} |")
        add("")
    add("### Inflate per sample, native")
    add("")
    lines.extend(inf_lines)
    add("")
    add("### Inflate per sample, Windows build under Wine (zlib 1.2.13 built for i686 by the same toolchain)")
    add("")
    lines.extend(winf_lines)
    add("")
    add("### CRC-32, native")
    add("")
    lines.extend(crc_lines)
    add("")
    add("### CRC-32, Windows build under Wine")
    add("")
    lines.extend(wcrc_lines)
    add("")
    add("### Extraction runs (hyperfine)")
    add("")
    add("| command | median s | mean s | min s | max s | runs |")
    add("|---|---:|---:|---:|---:|---:|")
    for cmd, r in ext.items():
        add(f"| `{cmd}` | {r['median']:.3f} | {r['mean']:.3f} | {r['min']:.3f} | {r['max']:.3f} | {len(r['times'])} |")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    cmd = sys.argv[1]
    if cmd == "mix":
        cmd_mix(sys.argv[2])
    elif cmd == "large":
        cmd_large(sys.argv[2])
    elif cmd == "many":
        cmd_many(sys.argv[2])
    elif cmd == "flat":
        cmd_flat(sys.argv[2], int(sys.argv[3]))
    elif cmd == "tree":
        cmd_tree(sys.argv[2])
    elif cmd == "calls":
        cmd_calls(sys.argv[2], int(sys.argv[3]))
    elif cmd == "readbytes":
        cmd_readbytes(sys.argv[2], sys.argv[3])
    elif cmd == "summary":
        cmd_summary(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
