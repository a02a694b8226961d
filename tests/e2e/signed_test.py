#!/usr/bin/env python3
"""The Windows patcher signed after binding, with a certificate made here:

    signed_test.py --patcher-exe PATCHER.EXE --patchkit PATCHKIT [--patchkit-exe PATCHKIT.EXE] [--keep DIR]

PATCHKIT is the Linux patchkit (make's proof and --sign run there, and it
installs the example game); PATCHKIT.EXE the Windows one, run under Wine.

- patchkit make --sign binds, signs with osslsigncode and proves the signed
  patcher on a copy of the example game's 1.0 (under Wine), with none of
  Wine's own lines among its output;
- osslsigncode verify passes, and patchkit check (both builds) says the
  signature covers the whole archive;
- the signed patcher patches the example game 1.0 installed in a Wine
  prefix into 1.1;
- a byte of the payload changed after signing fails osslsigncode verify;
- a signed, unbound patcher is refused by patchkit bind (both builds), and
  binding, then signing by hand, gives a patcher whose archive both builds
  still read.

Exits 77 (skipped) when osslsigncode, openssl, Wine, a display or the
mingw-w64 cross compiler is missing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SKIP = 77


def run(args, env=None, check=True, **kw):
    r = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors="replace", timeout=kw.pop("timeout", 900), **kw)
    if check and r.returncode != 0:
        sys.exit("FAILED: %s exited with %d:\n%s" % (" ".join(args), r.returncode, r.stdout))
    return r


def expect(condition, what, output=""):
    if not condition:
        sys.exit("FAILED: %s\n%s" % (what, output))
    print("ok: " + what)


def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--patcher-exe", required=True)
    ap.add_argument("--patchkit", required=True)
    ap.add_argument("--patchkit-exe")
    ap.add_argument("--keep")
    a = ap.parse_args()

    for tool in ("osslsigncode", "openssl", "wine", "wineserver", "i686-w64-mingw32-gcc-posix", "zip"):
        if not shutil.which(tool):
            print("SKIP: %s is missing (scripts/lib.sh: need_packages sign windows cross)" % tool)
            return SKIP
    if not os.path.isfile(a.patchkit):
        print("SKIP: no Linux patchkit at %s (build the native build first)" % a.patchkit)
        return SKIP
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display for the patcher's windows")
        return SKIP

    work = a.keep or tempfile.mkdtemp(prefix="signed-test-")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", PATCHKIT=a.patchkit)
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=Patch Test"])

        game, trees = os.path.join(work, "game"), os.path.join(work, "trees")
        run(["bash", "scripts/example_game.sh", "build", game], cwd=ROOT, env=env)
        run(["bash", "scripts/example_game.sh", "releases", game, trees], cwd=ROOT, env=env)

        # make: bound, signed, proven under Wine in a scratch prefix of its own.
        patch = os.path.join(work, "patch.exe")
        r = run([a.patchkit, "make", os.path.join(trees, "1.0"), os.path.join(trees, "1.1"), "-o", patch,
                 "--patcher", a.patcher_exe, "--sign", cert, key], env=env)
        expect("signature: signed; the signature covers the whole archive" in r.stdout, "make signs the bound patcher",
               r.stdout)
        expect("proof: the patch turns a copy of OLD into NEW" in r.stdout, "the signed patcher passes make's proof",
               r.stdout)
        chatter = [l for l in r.stdout.splitlines() if l.startswith("wine") or "configuration" in l]
        expect(not chatter, "none of Wine's own lines in make's output", r.stdout)

        r = run(["osslsigncode", "verify", "-CAfile", cert, patch], check=False)
        expect(r.returncode == 0 and "Signature verification: ok" in r.stdout, "osslsigncode verify passes", r.stdout)
        r = run([a.patchkit, "check", patch], check=False)
        expect(r.returncode == 0 and "the signature covers the whole archive" in r.stdout,
               "patchkit check: signed, the whole archive covered", r.stdout)
        if a.patchkit_exe:
            run(["wine", "wineboot", "-i"], env=env, check=False)
            r = run(["wine", a.patchkit_exe, "check", windows(patch)], env=env, check=False)
            expect(r.returncode == 0 and "the signature covers the whole archive" in r.stdout,
                   "patchkit.exe check: signed, the whole archive covered", r.stdout)

        # The example game 1.0 in a real prefix, patched by the signed patcher.
        run(["wine", "wineboot", "-i"], env=env, check=False)
        run(["wineserver", "-w"], env=env, check=False)
        run(["bash", "scripts/example_game.sh", "install", prefix, game], cwd=ROOT, env=env)
        installed = os.path.join(prefix, "drive_c", "Games", "Example Game")
        r = run(["wine", patch, "-forced", "C:\\Games\\Example Game"], env=env, check=False)
        run(["wineserver", "-w"], env=env, check=False)
        expect(r.returncode in (1, 2), "the signed patcher.exe patches under Wine (exit %d)" % r.returncode, r.stdout)
        for name in ("ExampleGame.exe", "engine.dll"):
            with open(os.path.join(installed, name), "rb") as got, open(os.path.join(trees, "1.1", name), "rb") as want:
                expect(got.read() == want.read(), "%s is release 1.1's" % name)
        with open(os.path.join(installed, "omra.inf"), "rb") as f:
            expect(b"Version=1.10" in f.read(), "omra.inf says 1.10")

        # A payload byte changed after signing: the signature no longer holds.
        data = bytearray(open(patch, "rb").read())
        offset = int(run([a.patchkit, "offset", patch], env=env).stdout.split()[0])
        at = offset + (len(data) - offset) // 3
        data[at] ^= 0x01
        tampered = os.path.join(work, "tampered.exe")
        open(tampered, "wb").write(bytes(data))
        r = run(["osslsigncode", "verify", "-CAfile", cert, tampered], check=False)
        expect(r.returncode != 0 and "Signature verification: ok" not in r.stdout,
               "a payload changed after signing fails osslsigncode verify", r.stdout)

        # Signed before binding: refused, with the way round said.
        signed_unbound = os.path.join(work, "signed-unbound.exe")
        run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", a.patcher_exe, "-out", signed_unbound])
        payload = os.path.join(work, "payload.zip")
        run(["bash", "-c", 'cd "$1" && zip -q -X "$2" omra.inf', "-", os.path.join(trees, "1.1"), payload])
        r = run([a.patchkit, "bind", signed_unbound, payload, "-o", os.path.join(work, "x.exe")], check=False)
        expect(r.returncode == 2 and "sign the bound one" in r.stdout, "patchkit bind refuses a signed patcher", r.stdout)
        if a.patchkit_exe:
            r = run(["wine", a.patchkit_exe, "bind", windows(signed_unbound), windows(payload), "-o",
                     windows(os.path.join(work, "x.exe"))], env=env, check=False)
            expect(r.returncode == 2 and "sign the bound one" in r.stdout, "patchkit.exe bind refuses a signed patcher",
                   r.stdout)

        # By hand, the documented second way: bind, then sign.
        bound, signed = os.path.join(work, "bound.exe"), os.path.join(work, "signed.exe")
        bind = [a.patchkit, "bind", a.patcher_exe, payload, "-o", bound]
        if a.patchkit_exe:
            bind = ["wine", a.patchkit_exe, "bind", windows(a.patcher_exe), windows(payload), "-o", windows(bound)]
        run(bind, env=env)
        r = run([a.patchkit, "check", bound], check=False)
        expect("not signed (sign the bound patcher" in r.stdout, "check says a bound, unsigned patcher is not signed",
               r.stdout)
        run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", bound, "-out", signed])
        r = run(["osslsigncode", "verify", "-CAfile", cert, signed], check=False)
        expect(r.returncode == 0, "bound by patchkit, signed by hand: osslsigncode verify passes", r.stdout)
        r = run([a.patchkit, "offset", signed], check=False)
        expect(r.stdout.split()[0] == str(os.path.getsize(a.patcher_exe)) and "covers the whole archive" in r.stdout,
               "patchkit offset: the offset and the signature's cover", r.stdout)
        for cmd in ([a.patchkit, "list", signed],) + ((["wine", a.patchkit_exe, "list", windows(signed)],)
                                                      if a.patchkit_exe else ()):
            r = run(cmd, env=env, check=False)
            expect(r.returncode == 0 and "omra.inf" in r.stdout, "%s lists the signed patcher's archive" % cmd[0],
                   r.stdout)
        return 0
    finally:
        run(["wineserver", "-k"], env=env, check=False)
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
