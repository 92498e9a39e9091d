#!/usr/bin/env python3
"""journal_probe commit, killed with SIGKILL at random points.

    journal_crash_test.py PROBE ICACLS CONTRACTS_DIR [KILLS] [WORKERS]

Each worker has its own machine root and loops: start `journal_probe commit 3
noop` paused after its open, check what the open found (a sequence not below
the last acknowledged one and at most one above it, no temporary slot file,
every slot file passing the independent check, no sequence ever seen with two
different documents), let the commits run, and kill the probe at a random
point. The open of the next round is the open after the kill.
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
    def __init__(self, probe, icacls, contracts, rounds, seed):
        self.probe, self.contracts, self.rounds = probe, contracts, rounds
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
        self.killed = 0
        self.longest = None  # seconds of the three commits, from a first whole round

    def fail(self, text):
        raise AssertionError(f"{self.root}: {text}")

    def start(self):
        return subprocess.Popen([self.probe, "commit", "3", "noop"], env=self.env,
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
            for _ in range(self.rounds):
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
                if self.longest is None:
                    probe.wait()  # the first round runs whole and sets the kill window
                    self.longest = (time.monotonic() - began) * 1.1
                else:
                    time.sleep(self.random.uniform(0, self.longest))
                if probe.poll() is None:
                    self.killed += 1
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
    started = time.monotonic()
    pool = [Worker(probe, icacls, contracts, kills // workers + (i < kills % workers), 1214 + i)
            for i in range(workers)]
    threads = [threading.Thread(target=w.run) for w in pool]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    errors = [w.error for w in pool if w.error]
    killed = sum(w.killed for w in pool)
    seen = sum(len(w.documents) for w in pool)
    print(f"{kills} rounds, {killed} probes killed while running, {seen} documents checked, "
          f"{time.monotonic() - started:.1f} s")
    if errors:
        for error in errors:
            print(f"FAILED: {error}")
        sys.exit(1)
    for w in pool:
        w.cleanup()


if __name__ == "__main__":
    main()
