#!/usr/bin/env python3
"""Kills the native patcher at random moments of a patch and looks at what
it left: every target holds its old or its new content, never a mix; the
install log still reads as the uninstall reads it and holds a record for
every file the patch created; the registry hive still reads.

    kill_test.py PATCHER PATCHKIT [--rounds N] [--seed S] [--keep DIR] [--cancel] [--utf16 le|be]

The game is a generated tree of a few hundred files, a few of them large,
in a Wine prefix of the test's own, found by its folder on the command
line; the patch replaces every file, adds new ones (which go into the
install log) and a shared one (whose count goes into the registry), and
carries the game's settings key over to the new version.

With --cancel the patcher gets Ctrl-C (SIGINT) instead, which during the
job is the status window's Cancel: the question is answered Yes, and the
run must then end with 0 and the failure text, leaving the same whole files.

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


def make_tree(rng):
    """Relative names to (old bytes or None, new bytes)."""
    files = {}
    for i in range(SMALL_FILES):
        name = "data/d%02d/f%03d.dat" % (i % 12, i)
        old = rng.randbytes(rng.randint(0, 20000))
        files[name] = (old, rng.randbytes(rng.randint(1, 20000)))
    for i in range(LARGE_FILES):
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
    def __init__(self, work, patcher, patchkit, rng, encoding=None):
        self.work, self.patchkit = work, patchkit
        self.prefix = os.path.join(work, "prefix")
        self.game = os.path.join(self.prefix, "drive_c", "Game")
        self.pristine = os.path.join(work, "pristine")
        self.files = make_tree(rng)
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
        elif open(self.version_file, "rb").read() != self.version_before and "Version=2.0" not in version:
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("patcher")
    ap.add_argument("patchkit")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", help="keep the work directory here")
    ap.add_argument("--cancel", action="store_true", help="Ctrl-C instead of a kill")
    ap.add_argument("--utf16", choices=["le", "be"], help="the version file in UTF-16 of this order")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = args.keep or tempfile.mkdtemp(prefix="kill-test-")
    os.makedirs(work, exist_ok=True)
    print("kill_test: seed %d, work %s" % (args.seed, work))
    try:
        setup = Setup(work, args.patcher, args.patchkit, rng, args.utf16)
        # A whole run first: it must succeed, and it gives the span to aim in.
        began = time.monotonic()
        whole = setup.start()
        whole.communicate(timeout=300)
        span = time.monotonic() - began
        problems, made = setup.look()
        if "Version=2.0" not in (setup.version_text() or ""):
            problems.append("the version file does not hold the new version")
        if whole.returncode != 1 or made != NEW_FILES or problems:
            print("kill_test: the whole run ended with %d, made %d of %d new files: %s" %
                  (whole.returncode, made, NEW_FILES, problems))
            return 1
        print("kill_test: a whole run takes %.0f ms" % (span * 1000))
        failed = 0
        for round_ in range(args.rounds):
            setup.reset()
            moment = rng.uniform(0.0, span)
            p = setup.start(b"y\ny\n" if args.cancel else b"y\n")
            time.sleep(moment)
            p.send_signal(signal.SIGINT if args.cancel else signal.SIGKILL)
            said = p.communicate(timeout=60)[1].decode("latin-1")
            code = p.returncode
            problems, made = setup.look()
            state = "killed" if code < 0 else "ended with %d" % code
            asked = "szMishmashWarning" in said or "szSafeWarning" in said
            if args.cancel and asked:
                state = "cancelled, " + state
                if code != 0 or "Not patched." not in said:
                    problems.append("a confirmed Cancel ended with %d:\n%s" % (code, said))
                if "Version=2.0" in (setup.version_text() or ""):
                    problems.append("a cancelled run wrote the new version into the version file")
            print("kill_test: round %2d at %4.0f ms: %s, %d files replaced, %d new files made%s" %
                  (round_ + 1, moment * 1000, state, setup.replaced, made,
                   "" if not problems else ", " + "; ".join(problems)))
            failed += bool(problems)
        print("%d passed, %d failed" % (args.rounds - failed, failed))
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
