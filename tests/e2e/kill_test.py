#!/usr/bin/env python3
"""Kills the native patcher at random moments of a patch and looks at what
it left: every target holds its old or its new content, never a mix; the
install log still reads as the uninstall reads it and holds a record for
every file the patch created; the registry hive still reads.

Then the rollback: after each kill, `patchkit recover` alone (itself killed
once at a random moment of its work, then run again) must give the exact
state before the run: every file and folder of the prefix, so the game
tree, the install log, the hive files and the pending-operations list in
them, each file's bytes, size, write time, mode and extended attributes
(which hold the Windows attributes). The same kill once more, then the
patcher's own recovery killed at a random moment, then `patchkit recover`:
the same exact state. The same kill a third time, then a whole second run of
the patcher: it says that it rolled the interrupted patch back and patches
to the exact state of an uninterrupted run.

    kill_test.py PATCHER PATCHKIT [--rounds N] [--seed S] [--keep DIR] [--cancel] [--utf16 le|be]
                 [--files N] [--example]

The game is a generated tree of a few hundred files, a few of them large,
in a Wine prefix of the test's own, found by its folder on the command
line; the patch replaces every file, adds new ones (which go into the
install log) and a shared one (whose count goes into the registry), and
carries the game's settings key over to the new version.

With --cancel the patcher gets Ctrl-C (SIGINT) instead, which during the
job is the status window's Cancel: the question is answered Yes, and the
run must then end with 0 and the failure text, leaving the same whole files.

With --files N the game is N small files and no large ones (a patch of many
files, where the journal is long).

With --example the game is the example game and the patch its own
(scripts/example_game.sh, built into the work directory): release 1.0 as
its installer leaves it, the patch to 1.1 with its shortcuts and the files
it drops.

With --utf16 the version file is in UTF-16 of that order, with its mark: the
whole run must patch and rewrite it in its encoding, and a killed run leave
it as it was or whole in that encoding.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

SMALL_FILES = 300
LARGE_FILES = 6
LARGE_SIZE = 8 * 1024 * 1024
NEW_FILES = 40

REQUIRED_TEXTS = [
    "szRestartText", "szRestartNow", "szRestartLater", "szWrongLocale", "szNotInstalledA", "szNotInstalledB",
    "szUpdateAborted", "szPatchAborted", "szRegistryTrouble", "szPatchUnsuccessful", "szWrongPatch",
    "szPatchUnnecessary", "szCopyrightString1A", "szCopyrightString1B", "szStatusString1A", "szStatusString1B",
    "szCopyrightString2", "szMishmashWarning", "szSafeWarning", "szPatchErrorTitle", "szVerifying",
    "szProcessing", "szErrorFileInUse", "szFilesMissing", "szOthers", "szFilesWrong", "szFileError",
    "szFileErrorConclusion", "szPleaseWait", "szWelcome", "szReadme", "szInformation", "szPatchCorrupt",
    "szNotEnoughSpace", "szPatchSuccessful", "szStatusTitle", "szPatchObstructed", "szTerminateTrouble",
    "szWaitToTerminate",
]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def make_tree(rng, small_files=None):
    """Relative names to (old bytes or None, new bytes)."""
    files = {}
    many = small_files is not None
    for i in range(small_files if many else SMALL_FILES):
        name = "data/d%02d/f%05d.dat" % (i % 12, i)
        size = 2000 if many else 20000
        old = rng.randbytes(rng.randint(0, size))
        files[name] = (old, rng.randbytes(rng.randint(1, size)))
    for i in range(0 if many else LARGE_FILES):
        files["big/b%d.pak" % i] = (rng.randbytes(LARGE_SIZE), rng.randbytes(LARGE_SIZE))
    for i in range(NEW_FILES):
        files["zz-added/n%02d.dat" % i] = (None, rng.randbytes(rng.randint(1, 5000)))
    files["game.exe"] = (b"MZ old game", b"MZ new game")
    return files


def script(key):
    texts = {k: k for k in REQUIRED_TEXTS}
    texts.update({
        "szFromVersion": "1.0", "szPatchVersion": "2.0", "szDisplayFromVersion": "1.0",
        "szDisplayPatchVersion": "2.0", "szExePath": "game.exe", "szLogfilePath": "uninstall\\install.log",
        "szRegGameKey": key, "szPatchSuccessful": "Patched.", "szPatchUnsuccessful": "Not patched.",
        "szCancel": "Cancel",
    })
    quoted = lambda v: '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    out = "global_strings\n{\n" + "".join("    string %s %s\n" % (k, quoted(v)) for k, v in texts.items()) + "}\n"
    out += ("filecopy\n{\n"
            '    copy_0 { string src "game" string dest "" string recurse "" }\n'
            '    copy_1 { string src "shared.dll" string dest "shared.dll" string shared "" }\n'
            "}\n")
    return out


def write_zip(path, files, ldl):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("ldl/language.ldl", 'switch\n{\n}\n\nswitch.string_e\n{\n    string language_0 "default"\n'
                   '    string file "string_e.ldl"\n}\n')
        z.writestr("ldl/string_e.ldl", ldl)
        for name, (_, new) in sorted(files.items()):
            z.writestr("game/" + name, new)
        z.writestr("shared.dll", b"shared library, patched")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Setup:
    def __init__(self, work, patcher, patchkit, rng, encoding=None, small_files=None):
        self.work, self.patchkit = work, patchkit
        self.prefix = os.path.join(work, "prefix")
        self.game = os.path.join(self.prefix, "drive_c", "Game")
        self.pristine = os.path.join(work, "pristine")
        self.files = make_tree(rng, small_files)
        self.env = dict(os.environ, WINEPREFIX=self.prefix)
        os.makedirs(os.path.join(self.prefix, "drive_c"))
        # The game before the patch, its log and its registry entries.
        for name, (old, _) in self.files.items():
            if old is not None:
                path = os.path.join(self.game, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").write(old)
        open(os.path.join(self.game, "shared.dll"), "wb").write(b"shared library, installed")
        self.version_file = os.path.join(self.game, "omra.inf")
        self.version_before = encode_version_file("[Corvexa]\r\nVersion=1.0\r\n", encoding)
        self.encoding = encoding
        self.new_version = "Version=2.0"
        self.unpatched = "Not patched."
        open(self.version_file, "wb").write(self.version_before)
        os.makedirs(os.path.join(self.game, "uninstall"))
        self.log_host = os.path.join(self.game, "uninstall", "install.log")
        self.check(run([patchkit, "log", "create", self.log_host], env=self.env))
        reg = os.path.join(work, "game.reg")
        open(reg, "w").write("Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kill Test\\Game\\1.0]\r\n"
                             '"Version"="1.0"\r\n"Setting"="kept"\r\n')
        self.check(run([patchkit, "reg", "import", reg], env=self.env))
        shutil.copytree(self.prefix, self.pristine, symlinks=True)
        self.patcher = os.path.join(work, "patch", "patch")
        os.makedirs(os.path.dirname(self.patcher))
        payload = os.path.join(work, "payload.zip")
        write_zip(payload, self.files, script("Kill Test\\Game"))
        self.check(run([patchkit, "bind", patcher, payload, "-o", self.patcher, "--force"]))

    @staticmethod
    def check(done):
        if done.returncode != 0:
            raise SystemExit("kill_test: %s failed:\n%s" % (" ".join(done.args), done.stdout))

    def reset(self):
        shutil.rmtree(self.prefix)
        shutil.copytree(self.pristine, self.prefix, symlinks=True)

    def recover(self):
        return subprocess.Popen([self.patchkit, "recover", "C:\\Game"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def snapshot_new(self):
        return snapshot(self.prefix, self.patchkit, self.env)

    def journal(self):
        return os.path.join(self.game, "patch-rollback-journal.txt")

    def start(self, answers=b"y\n"):
        # Ctrl-C as on a terminal: a test run from the background inherits it ignored.
        p = subprocess.Popen([self.patcher, "C:\\Game"], cwd=os.path.dirname(self.patcher), env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        p.stdin.write(answers)
        p.stdin.close()
        p.stdin = None  # all it will be told
        return p

    def version_text(self):
        """The version file's text; none when it is not whole in its encoding."""
        return decode_version_file(open(self.version_file, "rb").read(), self.encoding)

    def look(self):
        """The problems of what is on disk now; an empty list when none."""
        problems = []
        version = self.version_text()
        if version is None:
            problems.append("omra.inf: not whole in its encoding")
        elif open(self.version_file, "rb").read() != self.version_before and self.new_version not in version:
            problems.append("omra.inf: changed, but not to the new version: %r" % version)
        made = []
        self.replaced = 0
        for name, (old, new) in sorted(self.files.items()):
            path = os.path.join(self.game, name)
            if not os.path.exists(path):
                if old is not None:
                    problems.append("%s: gone" % name)
                continue
            have = digest(open(path, "rb").read())
            if have == digest(new):
                if old is None:
                    made.append(name)
                else:
                    self.replaced += 1
            elif old is None or have != digest(old):
                problems.append("%s: neither its old nor its new content" % name)
        shared = open(os.path.join(self.game, "shared.dll"), "rb").read()
        if shared not in (b"shared library, installed", b"shared library, patched"):
            problems.append("shared.dll: neither its old nor its new content")
        check = run([self.patchkit, "log", "check", self.log_host], env=self.env)
        if check.returncode != 0:
            problems.append("the install log does not check:\n" + check.stdout)
        dump = run([self.patchkit, "log", "dump", self.log_host], env=self.env).stdout
        for name in made:
            if name.split("/")[-1] not in dump:
                problems.append("%s was made but has no record in the install log" % name)
        for key in ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kill Test\\Game",
                    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs"):
            query = run([self.patchkit, "reg", "query", key], env=self.env)
            if query.returncode != 0 and "SharedDLLs" not in key:
                problems.append("the registry does not read (%s):\n%s" % (key, query.stdout))
        return problems, len(made)


def example_game(patchkit, env, *args):
    """A step of scripts/example_game.sh, with this patchkit."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "example_game.sh")
    Setup.check(run(["bash", script] + list(args), env=dict(env, PATCHKIT=patchkit)))


class ExampleSetup:
    """The example game (scripts/example_game.sh): release 1.0 installed in a
    prefix of the test's own as its installer leaves it, and the example
    patch to 1.1 bound to the patcher, with its fileremove block. The same
    interface as Setup."""

    def __init__(self, work, patcher, patchkit, game_build):
        self.work, self.patchkit = work, patchkit
        self.prefix = os.path.join(work, "prefix")
        self.install_dir = "C:\\Games\\Example Game"
        self.game = os.path.join(self.prefix, "drive_c", "Games", "Example Game")
        self.common_sound = os.path.join(self.prefix, "drive_c", "Program Files", "Common Files", "Corvexa",
                                         "sound.dll")
        self.pristine = os.path.join(work, "pristine")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, USER="player")
        self.new_version = "Version=1.10"
        self.unpatched = "Example Game could not be updated."
        os.makedirs(os.path.join(self.prefix, "drive_c"))
        # A Wine prefix has its user's shell folders (the posix layer makes
        # one when it is first asked for it): the patch's start-menu folder
        # goes below them.
        os.makedirs(os.path.join(self.prefix, "drive_c", "users", "player", "AppData", "Roaming", "Microsoft",
                                 "Windows", "Start Menu", "Programs"))
        self.example("install", self.prefix, game_build)
        shutil.copytree(self.prefix, self.pristine, symlinks=True)
        releases = os.path.join(work, "releases")
        self.example("releases", game_build, releases)
        # Each file of either release, as it is before and after: None where
        # a release has none (a file the patch adds, one it drops).
        trees = [self.tree(os.path.join(releases, r)) for r in ("1.0", "1.1")]
        self.files = {name: (trees[0].get(name), trees[1].get(name)) for name in set(trees[0]) | set(trees[1])
                      if name != "omra.inf"}
        self.sound = (open(self.common_sound, "rb").read(),
                      open(os.path.join(game_build, "release-1.1", "sound.dll"), "rb").read())
        self.version_file = os.path.join(self.game, "omra.inf")
        self.version_before = open(self.version_file, "rb").read()
        self.encoding = None
        self.patcher = os.path.join(work, "patch", "example-patch")
        os.makedirs(os.path.dirname(self.patcher))
        self.example("pack", game_build, patcher, self.patcher)
        self.log_host = os.path.join(self.game, "uninstall", "install.log")

    def example(self, *args):
        example_game(self.patchkit, self.env, *args)

    @staticmethod
    def tree(root):
        out = {}
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                path = os.path.join(dirpath, name)
                out[os.path.relpath(path, root)] = open(path, "rb").read()
        return out

    reset = Setup.reset
    snapshot_new = Setup.snapshot_new
    journal = Setup.journal
    version_text = Setup.version_text

    def recover(self):
        return subprocess.Popen([self.patchkit, "recover", self.install_dir], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def start(self, answers=b"y\n"):
        # The game found as the demo finds it: through its registry entries.
        p = subprocess.Popen([self.patcher], cwd=os.path.dirname(self.patcher), env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        p.stdin.write(answers)
        p.stdin.close()
        p.stdin = None
        return p

    def look(self):
        """The problems of what is on disk now: every file of either release
        old or new (or not there, where one release has none); the shared
        sound library old or new; the install log and the registry read."""
        problems = []
        version = self.version_text()
        if version is None:
            problems.append("omra.inf: not whole")
        elif open(self.version_file, "rb").read() != self.version_before and self.new_version not in version:
            problems.append("omra.inf: changed, but not to the new version: %r" % version)
        made = 0
        self.replaced = 0
        for name, (old, new) in sorted(self.files.items()):
            path = os.path.join(self.game, name)
            if not os.path.exists(path):
                if old is not None and new is not None:
                    problems.append("%s: gone" % name)
                continue
            have = open(path, "rb").read()
            if have == new and old is None:
                made += 1
            elif have == new and have != old:
                self.replaced += 1
            elif have != old:
                problems.append("%s: neither its old nor its new content" % name)
        if open(self.common_sound, "rb").read() not in self.sound:
            problems.append("sound.dll: neither its old nor its new content")
        check = run([self.patchkit, "log", "check", self.log_host], env=self.env)
        if check.returncode != 0:
            problems.append("the install log does not check:\n" + check.stdout)
        query = run([self.patchkit, "reg", "query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvexa\\Example Game"],
                    env=self.env)
        if query.returncode != 0:
            problems.append("the registry does not read:\n" + query.stdout)
        return problems, made


def hive_free(rel, data):
    """A hive's text less its keys' times (the time of a key's last change,
    which the registry's interface cannot set back); None for another file."""
    if rel.endswith(".reg") and os.sep not in rel:
        return b"\n".join(line.split(b"] ")[0] for line in data.split(b"\n") if not line.startswith(b"#time="))
    return None


def moment_free(rel, data, patchkit, env):
    """A file's content less what depends on the moment of the run that
    wrote it (the version file's, the shortcuts' and the log's write times,
    a hive's key times, the log's record times); None for a file without such."""
    base = os.path.basename(rel)
    # The shortcuts a patch makes (the example's) carry the time they were made.
    if base == "omra.inf" or base.endswith((".lnk", ".url")):
        return data
    if hive_free(rel, data) is not None:
        return hive_free(rel, data)
    if base == "install.log":
        dump = run([patchkit, "log", "dump", os.path.join(env["WINEPREFIX"], rel)], env=env).stdout
        return "\n".join(line.split("\t", 1)[-1] for line in dump.splitlines()).encode()
    return None


def snapshot(root, patchkit=None, env=None):
    """Every file and folder under root, each with what a rollback must
    give back: a file's bytes, size, write time, mode and extended
    attributes; a folder's mode and extended attributes (a folder's own
    times are not kept); a hive without its keys' times. With `patchkit`, the files that a run writes at
    its moment are taken without what depends on it, so that two runs'
    results compare."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            xattrs = tuple(sorted((a, os.getxattr(path, a, follow_symlinks=False))
                                  for a in os.listxattr(path, follow_symlinks=False)))
            rel = os.path.relpath(path, root)
            if stat.S_ISDIR(st.st_mode):
                out[rel + "/"] = ("folder", st.st_mode, xattrs)
            elif stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                free = moment_free(rel, data, patchkit, env) if patchkit else hive_free(rel, data)
                if free is not None:
                    shown = free if rel.endswith(".reg") else None
                    out[rel] = ("file", digest(free), 0, 0, st.st_mode, xattrs) + ((shown,) if shown else ())
                else:
                    # The write time in the platform's unit (100 ns), which is all a
                    # time stamp put back can hold.
                    out[rel] = ("file", digest(data), st.st_size, st.st_mtime_ns // 100, st.st_mode, xattrs)
    return out


FIELDS = {"file": ("", "bytes", "size", "write time", "mode", "attributes"), "folder": ("", "mode", "attributes"),
          "link": ("", "target")}


def difference(before, now, limit=8):
    """What differs between two snapshots, as lines; none when they are equal.
    A hive's lines that differ are shown."""
    out = []
    for name in sorted(set(before) | set(now)):
        b, n = before.get(name), now.get(name)
        if b == n:
            continue
        if n is None:
            out.append("%s is gone" % name)
        elif b is None:
            out.append("%s is new" % name)
        elif b[0] != n[0]:
            out.append("%s was a %s, is a %s" % (name, b[0], n[0]))
        else:
            out.append("%s: other %s" % (name, ", ".join(FIELDS[b[0]][i] for i in range(1, min(len(b), len(FIELDS[b[0]]))) if b[i] != n[i])))
            if len(b) > 6 and isinstance(b[6], bytes):
                old_lines, new_lines = b[6].split(b"\n"), n[6].split(b"\n")
                out[-1] += " (was: %r; is: %r)" % ([l for l in old_lines if l not in new_lines][:4],
                                                  [l for l in new_lines if l not in old_lines][:4])
    if len(out) > limit:
        out = out[:limit] + ["... and %d more" % (len(out) - limit)]
    return out


def encode_version_file(text, encoding):
    if encoding == "le":
        return b"\xff\xfe" + text.encode("utf-16-le")
    if encoding == "be":
        return b"\xfe\xff" + text.encode("utf-16-be")
    return text.encode("latin-1")


def decode_version_file(data, encoding):
    mark = {"le": b"\xff\xfe", "be": b"\xfe\xff"}.get(encoding)
    if mark is None:
        return data.decode("latin-1")
    if not data.startswith(mark) or len(data) % 2:
        return None
    return data[2:].decode("utf-16-le" if encoding == "le" else "utf-16-be", errors="replace")


def journal_appears(setup, p, limit=60):
    """Waits until the performing pass has begun (its journal stands) or
    the patcher ended: the seconds it took."""
    began = time.monotonic()
    while not os.path.exists(setup.journal()) and p.poll() is None and time.monotonic() - began < limit:
        time.sleep(0.001)
    return time.monotonic() - began


def kill_at(setup, moment, cancel=False):
    """The patcher started and, `moment` seconds later, killed (or sent
    Ctrl-C, `moment` seconds into the performing pass): what it said on its
    standard error, and its exit code."""
    p = setup.start(b"y\ny\n" if cancel else b"y\n")
    if cancel:
        journal_appears(setup, p)
    time.sleep(moment)
    p.send_signal(signal.SIGINT if cancel else signal.SIGKILL)
    said = p.communicate(timeout=60)[1].decode("latin-1")
    return said, p.returncode


def recovered(setup, old, new, kill_after=None):
    """`patchkit recover`, once killed `kill_after` seconds in where given,
    then run to its end: the problems of the state it leaves, which must be
    the exact old one (or, where the killed run had finished, the new one),
    and how long the whole recovery took."""
    if kill_after is not None:
        p = setup.recover()
        time.sleep(kill_after)
        p.kill()
        p.communicate()
    began = time.monotonic()
    p = setup.recover()
    said = p.communicate(timeout=120)[0].decode("latin-1")
    took = time.monotonic() - began
    if p.returncode != 0:
        return ["patchkit recover ended with %d: %s" % (p.returncode, said.strip())], took
    return exact(setup, old, new), took


def exact(setup, old, new):
    """Problems: the state is neither exactly the old nor exactly the new one
    (the new one only where the version file says so)."""
    patched = setup.new_version in (setup.version_text() or "")
    lines = difference(new, setup.snapshot_new()) if patched else difference(old, snapshot(setup.prefix))
    return ["not the exact %s state: %s" % ("new" if patched else "old", "; ".join(lines))] if lines else []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("patcher")
    ap.add_argument("patchkit")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", help="keep the work directory here")
    ap.add_argument("--cancel", action="store_true", help="Ctrl-C instead of a kill")
    ap.add_argument("--utf16", choices=["le", "be"], help="the version file in UTF-16 of this order")
    ap.add_argument("--files", type=int, help="a game of this many small files")
    ap.add_argument("--example", action="store_true",
                    help="the example game and its patch (scripts/example_game.sh) instead of a generated tree")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = args.keep or tempfile.mkdtemp(prefix="kill-test-")
    os.makedirs(work, exist_ok=True)
    print("kill_test: seed %d, work %s" % (args.seed, work))
    try:
        if args.example:
            game_build = os.path.join(work, "game")
            compilers = ("i686-w64-mingw32-gcc-posix", "i686-w64-mingw32-windres", "zip")
            if not all(shutil.which(c) for c in compilers):
                print("kill_test: the example game needs %s" % ", ".join(compilers))
                return 77
            example_game(args.patchkit, os.environ, "build", game_build)
            setup = ExampleSetup(work, args.patcher, args.patchkit, game_build)
        else:
            setup = Setup(work, args.patcher, args.patchkit, rng, args.utf16, args.files)
        new_files = sum(1 for old, _ in setup.files.values() if old is None)
        old = snapshot(setup.prefix)
        # A whole run first: it must succeed, and it gives the span to aim in
        # and the exact state a patch gives.
        began = time.monotonic()
        whole = setup.start()
        performing = journal_appears(setup, whole)
        whole.communicate(timeout=300)
        span = time.monotonic() - began
        if args.cancel:
            # Ctrl-C aims at the performing pass.
            span -= performing
        problems, made = setup.look()
        new = setup.snapshot_new()
        if setup.new_version not in (setup.version_text() or ""):
            problems.append("the version file does not hold the new version")
        # A run that succeeds leaves nothing of its rollback.
        problems += ["%s is left after a whole run" % name for name in new
                     if ".patch-old" in name or "patch-rollback-journal" in name]
        if whole.returncode != 1 or made != new_files or problems:
            print("kill_test: the whole run ended with %d, made %d of %d new files: %s" %
                  (whole.returncode, made, new_files, problems))
            return 1
        # A second whole run from the same start gives the same state: what
        # depends on the moment of the run is not in it.
        setup.reset()
        again = setup.start()
        again.communicate(timeout=300)
        lines = difference(new, setup.snapshot_new())
        if lines:
            print("kill_test: two whole runs differ: %s" % "; ".join(lines))
            return 1
        print("kill_test: a whole run takes %.0f ms" % (span * 1000))
        recover_span = 0.05
        failed = 0
        for round_ in range(args.rounds):
            setup.reset()
            moment = rng.uniform(0.0, span)
            said, code = kill_at(setup, moment, args.cancel)
            problems, made = setup.look()
            state = "killed" if code < 0 else "ended with %d" % code
            asked = "szMishmashWarning" in said or "szSafeWarning" in said
            if args.cancel and asked:
                state = "cancelled, " + state
                if code != 0 or setup.unpatched not in said:
                    problems.append("a confirmed Cancel ended with %d:\n%s" % (code, said))
                if setup.new_version in (setup.version_text() or ""):
                    problems.append("a cancelled run wrote the new version into the version file")
                # A confirmed Cancel rolls back by itself.
                problems += ["after the Cancel, " + p for p in exact(setup, old, new)]
            elif args.cancel and code < 0:
                # Ctrl-C outside the job ends the patcher: what it began is
                # recovered, and no scratch file is left.
                more, _ = recovered(setup, old, new)
                problems += ["ended by Ctrl-C, then recovered: " + p for p in more]
            elif args.cancel:
                problems += ["after the whole run, " + p for p in exact(setup, old, new)]
            print("kill_test: round %2d at %4.0f ms: %s, %d files replaced, %d new files made%s" %
                  (round_ + 1, moment * 1000, state, setup.replaced, made,
                   "" if not problems else ", " + "; ".join(problems)))
            if not args.cancel:
                # patchkit recover alone, itself killed once half way.
                cut = rng.uniform(0.0, recover_span)
                more, took = recovered(setup, old, new, cut)
                recover_span = max(recover_span, took)
                problems += ["recovery killed at %.0f ms, recovered again: %s" % (cut * 1000, p) for p in more]
                # The same kill, then the patcher's own recovery killed.
                setup.reset()
                kill_at(setup, moment)
                cut = rng.uniform(0.0, 2 * recover_span)
                _, second = kill_at(setup, cut)
                more, _ = recovered(setup, old, new)
                problems += ["the second patcher killed at %.0f ms, then recovered: %s" % (cut * 1000, p)
                             for p in more]
                # The same kill, then a whole second run.
                setup.reset()
                kill_at(setup, moment)
                # A journal whose first line is not whole stands for no change;
                # one of a run that succeeded has only its set-aside files left.
                text = open(setup.journal(), "rb").read() if os.path.exists(setup.journal()) else b""
                interrupted = text.startswith(b"patch journal 1\n") and b"\nstate\tdone\n" not in text
                p = setup.start()
                said = p.communicate(timeout=300)[1].decode("latin-1")
                if p.returncode != 1:
                    problems.append("the second run ended with %d: %s" % (p.returncode, said.strip()))
                if interrupted and "was rolled back" not in said:
                    problems.append("the second run did not say that it rolled back: %s" % said.strip())
                lines = difference(new, setup.snapshot_new())
                if lines:
                    problems.append("the second run did not give the exact new state: " + "; ".join(lines))
                if problems:
                    print("kill_test: round %2d: %s" % (round_ + 1, "; ".join(problems)))
            failed += bool(problems)
        print("%d passed, %d failed" % (args.rounds - failed, failed))
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
