#!/usr/bin/env python3
"""journal_probe commit, killed with SIGKILL at random points.

    journal_crash_test.py PROBE ICACLS CONTRACTS_DIR [KILLS] [WORKERS] [CYCLE]

KILLS counts kills that landed on a running probe, not rounds.

CYCLE is the probe's commit cycle: "noop" (the default) or "delivery" (the
commits of rollout admission and managed delivery, each derived from the
current record, so every round resumes the cycle where the kill left it).

Each worker has its own machine root and loops until its share of KILLS has
landed on a running probe: start `journal_probe commit 3 CYCLE` paused after
its open, check what the open found (a sequence not below the last
acknowledged one and at most one above it, no temporary slot file, every slot
file passing the independent check, no sequence ever seen with two different
documents), let the commits run, and kill the probe at a random point within
the time a whole round took last. A round that finished before its kill
landed is measured again by the next round, which runs whole: a journal that
grows, or a machine that slows, moves the window with it. The open of the
next round is the open after the kill.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from journal_slot_check import SlotChecker  # noqa: E402

KEY_NAME = "Tessaryn.Phase9.JournalSigning.v1.key"


class Worker:
    def __init__(self, probe, icacls, contracts, kills, seed, cycle):
        self.probe, self.contracts, self.kills, self.cycle = probe, contracts, kills, cycle
        self.random = random.Random(seed)
        self.root = tempfile.mkdtemp(prefix="journal-crash-")
        system32 = os.path.join(self.root, "usr/lib/tessaryn/System32")
        os.makedirs(system32)
        shutil.copy(icacls, os.path.join(system32, "icacls.exe"))
        self.journal = os.path.join(self.root, "var/lib/Tessaryn/state/protected-journal")
        self.env = dict(os.environ, TESSARYN_PLATFORM_ROOT=self.root, JOURNAL_PROBE_PAUSE="1")
        self.checker = None
        self.documents = {}  # sequence -> bytes ever seen
        self.error = None
        self.killed = 0  # kills that landed on a running probe
        self.rounds = 0
        self.window = None  # seconds the last whole round's commits took

    def fail(self, text):
        raise AssertionError(f"{self.root}: {text}")

    def start(self):
        return subprocess.Popen([self.probe, "commit", "3", self.cycle], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    def check_after_open(self, sequence, acknowledged):
        if acknowledged is not None and not acknowledged <= sequence <= acknowledged + 1:
            self.fail(f"opened {sequence} after {acknowledged} was acknowledged")
        for temp in ("slot-a.tmp", "slot-b.tmp"):
            if os.path.lexists(os.path.join(self.journal, temp)):
                self.fail(f"{temp} left after the open")
        if self.checker is None:
            self.checker = SlotChecker(os.path.join(self.root, "var/lib/tessaryn-ksp", KEY_NAME),
                                       self.contracts)
        slots = []
        for name in ("slot-a.json", "slot-b.json"):
            path = os.path.join(self.journal, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    slots.append((name, f.read()))
        try:
            checked = self.checker.check(slots)
        except ValueError as error:
            self.fail(str(error))
        for found, data in checked:
            if self.documents.setdefault(found, data) != data:
                self.fail(f"sequence {found} showed two different documents")
        if sequence not in self.documents:
            self.fail(f"opened sequence {sequence} is in no slot file")

    def run(self):
        try:
            acknowledged = None
            while self.killed < self.kills:
                if self.rounds >= 10 * self.kills:
                    self.fail(f"only {self.killed} of {self.kills} kills landed in {self.rounds} rounds")
                self.rounds += 1
                probe = self.start()
                opened = probe.stdout.readline().decode()
                if not opened.startswith("opened sequence="):
                    self.fail(f"open after a kill answered {opened!r}")
                sequence = int(opened.split()[1].split("=")[1])
                self.check_after_open(sequence, acknowledged)
                acknowledged = sequence
                began = time.monotonic()
                probe.stdin.write(b"\n")
                probe.stdin.flush()
                if self.window is None:
                    probe.wait()  # a whole round sets the kill window
                    self.window = time.monotonic() - began
                else:
                    time.sleep(self.random.uniform(0, self.window))
                    if probe.poll() is None:
                        self.killed += 1
                    else:
                        self.window = None  # it ran whole: measure again
                probe.send_signal(signal.SIGKILL)
                rest = probe.stdout.read().decode()
                probe.wait()
                for line in rest.splitlines():
                    if line.startswith("committed sequence="):
                        acknowledged = int(line.split("=")[1])
                    elif line:
                        self.fail(f"commit answered {line!r}")
            # The open after the last kill.
            final = subprocess.run([self.probe, "open"], env=self.env, capture_output=True)
            opened = final.stdout.decode()
            if not opened.startswith("opened sequence="):
                self.fail(f"open after the last kill answered {opened!r}")
            self.check_after_open(int(opened.split()[1].split("=")[1]), acknowledged)
        except Exception as error:  # reported by the main thread
            self.error = error

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    probe, icacls, contracts = sys.argv[1:4]
    kills = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    workers = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    cycle = sys.argv[6] if len(sys.argv) > 6 else "noop"
    started = time.monotonic()
    pool = [Worker(probe, icacls, contracts, kills // workers + (i < kills % workers), 1214 + i,
                   cycle)
            for i in range(workers)]
    threads = [threading.Thread(target=w.run) for w in pool]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    errors = [w.error for w in pool if w.error]
    killed = sum(w.killed for w in pool)
    rounds = sum(w.rounds for w in pool)
    seen = sum(len(w.documents) for w in pool)
    print(f"{cycle}: {killed} of {kills} kills landed on a running probe in {rounds} rounds, "
          f"{seen} documents checked, {time.monotonic() - started:.1f} s")
    if errors:
        for error in errors:
            print(f"FAILED: {error}")
        sys.exit(1)
    for w in pool:
        w.cleanup()


if __name__ == "__main__":
    main()
