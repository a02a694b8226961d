#!/usr/bin/env python3
"""Ctrl-C and the requests to end (SIGINT, SIGTERM, SIGHUP) at random
moments of the native patcher's run outside the job: while it unpacks its
scripts into its scratch folder in the temporary folder, at the welcome
question, and after the job (the version file written, the final message).
The patcher must end by the signal or its normal exit, and leave no
scratch file: nothing in the temporary folder (a folder of its own here),
no scratch or work file in the game or the install log's folder.

    interrupt_test.py PATCHER PATCHKIT [--rounds N] [--seed S]

The game and patch are kill_test.py's generated tree, kept small.
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kill_test  # noqa: E402

# Scratch names: a rewrite's copy (.NAME.XXXXXX), a work file (.part), the
# new install log (.new), a set-aside copy under way.
SCRATCH = re.compile(r"(^\..+\.[A-Za-z0-9]{6}$)|\.part\d*$|\.new$")


def leftovers(setup, temp):
    found = [os.path.join("TEMP", n) for n in os.listdir(temp)]
    for dirpath, _, filenames in os.walk(setup.prefix):
        found += [os.path.relpath(os.path.join(dirpath, n), setup.prefix) for n in filenames if SCRATCH.search(n)]
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("patcher")
    ap.add_argument("patchkit")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="interrupt-test-")
    print("interrupt_test: seed %d, work %s" % (args.seed, work))
    try:
        temp = os.path.join(work, "temp")
        os.makedirs(temp)
        setup = kill_test.Setup(work, args.patcher, args.patchkit, rng, None, 50)
        setup.env["TMPDIR"] = temp
        # The span of a whole run, to aim in.
        began = time.monotonic()
        p = setup.start()
        p.communicate(timeout=120)
        span = time.monotonic() - began
        if p.returncode != 1 or leftovers(setup, temp):
            print("interrupt_test: the whole run ended with %d and left %s" % (p.returncode, leftovers(setup, temp)))
            return 1
        failed = 0
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        for round_ in range(args.rounds):
            setup.reset()
            sig = signals[round_ % len(signals)]
            # Half the rounds aim at the start (the unpacking and the welcome
            # question, where the answer is held back), half at the whole run.
            early = round_ % 2 == 0
            moment = rng.uniform(0.0, 0.03 if early else span)
            p = setup.start(b"" if early else b"y\n")
            time.sleep(moment)
            p.send_signal(sig)
            said = p.communicate(timeout=60)[1].decode("latin-1")
            left = leftovers(setup, temp)
            print("interrupt_test: round %2d, %s at %4.1f ms: ended with %d%s" %
                  (round_ + 1, signal.Signals(sig).name, moment * 1000, p.returncode,
                   "" if not left else ", left " + ", ".join(left)))
            if left or p.returncode not in (0, 1, -sig):
                failed += 1
                if p.returncode not in (0, 1, -sig):
                    print(said)
            shutil.rmtree(temp)
            os.makedirs(temp)
        print("%d passed, %d failed" % (args.rounds - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
