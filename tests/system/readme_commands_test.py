#!/usr/bin/env python3
"""Runs the commands README.md shows for the tree scripts/run-service makes,
as a new user types them, and holds them to what the README says of them:

  readme_commands_test.py SOURCE BUILD

SOURCE is the clone, BUILD a test build of it. The commands run in a scratch
folder that stands for the clone: its scripts/ and tests/ are SOURCE's, and
build/run-service is BUILD, whose programs the test reuses rather than build
the tree again (scripts/run-service runs with --no-build). Everything runs in
a network namespace of its own, loopback carrying the default route, so the
ports the commands take (2222, 8443, 31884) are the test's alone.

Every ```sh block from "## Run the service" up to "## Layout" runs, in order:
- a block with the comment "# until Ctrl-C; ready once it prints "TEXT""
  is a program of a terminal of its own: it is started, and the next block
  waits until it has printed TEXT;
- a block with the comment "# until TEXT" runs again, a second apart, until
  its output holds TEXT;
- every other block runs once and must end with status 0; each of its
  comments "# answers TEXT and TEXT ..." names texts its output must hold.
The other blocks share one shell, as the README's second terminal does. Every
reply a block prints must say "ok":true. At the end the programs get SIGTERM,
and scripts/run-service (its supervisor) must end with status 0.

Besides: each link to a heading of the README must name one, and the
json_tests example's filter must select tests in every clone.

Exits 77 (skipped) where it cannot run: not root (sshd and the update need
it), no network namespace, or a tool the commands need is missing.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SKIPPED = 77
BLOCK_LIMIT = 180  # seconds for one block, or for a program to be ready


def skip(why):
    print(f"readme_commands_test: skipped: {why}", flush=True)
    sys.exit(SKIPPED)


def failed(why):
    print(f"readme_commands_test: FAILED: {why}", flush=True)
    return False


def slug(heading):
    text = re.sub(r"[^a-z0-9 _-]", "", heading.strip().lower())
    return text.replace(" ", "-")


def check_links(readme):
    anchors = {slug(line.lstrip("#")) for line in readme.splitlines() if line.startswith("#")}
    broken = sorted(set(re.findall(r"\]\(#([^)]*)\)", readme)) - anchors)
    return failed(f"links to no heading: {broken}") if broken else True


def check_json_tests_example(readme, build):
    found = re.search(r"tests/json/json_tests --gtest_filter='([^']*)'", readme)
    if not found:
        return failed("README shows no json_tests example")
    listed = subprocess.run([os.path.join(build, "tests/json/json_tests"), "--gtest_list_tests",
                             f"--gtest_filter={found.group(1)}"],
                            stdout=subprocess.PIPE, text=True, check=False).stdout
    if not any(line.startswith("  ") for line in listed.splitlines()):
        return failed(f"json_tests --gtest_filter='{found.group(1)}' selects no test")
    return True


class Block:
    def __init__(self, text):
        self.text = text
        server = re.search(r'# until Ctrl-C; ready once it prints "(.*)"$', text, re.M)
        until = re.search(r"# until (?!Ctrl-C)(.*)$", text, re.M)
        self.ready = server.group(1) if server else None
        self.until = until.group(1) if until else None
        self.answers = [text for comment in re.findall(r"# answers (.*)$", text, re.M)
                        for text in comment.split(" and ")]

    def command(self):
        # The test's build is made already.
        return re.sub(r"^scripts/run-service\b", "scripts/run-service --no-build", self.text,
                      flags=re.M)


def blocks_of(readme):
    begin = readme.index("\n## Run the service\n")
    end = readme.index("\n## Layout\n")
    return [Block(text) for text in re.findall(r"^```sh\n(.*?)^```$", readme[begin:end],
                                                re.S | re.M)]


class Shell:
    """One bash that runs the blocks in turn, as the README's second terminal."""

    def __init__(self, folder, environment):
        self.process = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=folder,
                                        env=environment, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def run(self, text):
        """The block's output and status, or None when it outlasts the limit."""
        token = uuid.uuid4().hex
        self.process.stdin.write(f'{text}\necho "{token} $?"\n'.encode())
        self.process.stdin.flush()
        output = b""
        deadline = time.monotonic() + BLOCK_LIMIT
        while time.monotonic() < deadline:
            found = re.search(rb"(?:^|\n)" + token.encode() + rb" ([0-9]+)\n", output)
            if found:
                # The line feed before the status line is the output's.
                body = output[:found.start() + (1 if found.group(0)[:1] == b"\n" else 0)]
                return body.decode(errors="replace"), int(found.group(1))
            readable, _, _ = select.select([self.process.stdout], [], [], 1)
            if readable:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
        return None

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


class Program:
    """A block that runs in a terminal of its own."""

    def __init__(self, block, folder, environment, number):
        self.block = block
        self.log = os.path.join(folder, f"program-{number}.log")
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(["bash", "-c", block.command()], cwd=folder,
                                            env=environment, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_ready(self):
        deadline = time.monotonic() + BLOCK_LIMIT
        while time.monotonic() < deadline:
            if self.block.ready in self.output():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        """Its status once SIGTERM (the supervisor's stop control) has ended
        it; None when it outlasted a minute and was killed."""
        if self.process.returncode is not None:
            return self.process.returncode
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            return self.process.wait(timeout=60)
        except ProcessLookupError:
            return self.process.wait()
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None


def replies_fail(output):
    return [line for line in output.splitlines()
            if line.startswith('{"schema_version"') and '"ok":true' not in line]


def run_block(number, block, shell):
    """Runs one block of the shared shell, as often as it says; whether it holds."""
    deadline = time.monotonic() + BLOCK_LIMIT
    while True:
        ran = shell.run(block.command())
        if ran is None:
            return failed(f"block {number} did not end within {BLOCK_LIMIT} s")
        output, status = ran
        if block.until is None or block.until in output:
            break
        if time.monotonic() > deadline:
            return failed(f"block {number} never answered {block.until!r}:\n{output}")
        time.sleep(1)
    print(output, end="", flush=True)
    ok = True
    if block.until is None and status != 0:
        ok = failed(f"block {number} ended with status {status}")
    for text in block.answers:
        if text not in output:
            ok = failed(f"block {number} does not answer {text}")
    if replies_fail(output):
        ok = failed(f"block {number} got a failed reply: {replies_fail(output)}")
    return ok


def run_blocks(blocks, folder, environment, programs):
    shell = Shell(folder, environment)
    try:
        for number, block in enumerate(blocks, 1):
            shown = [line for line in block.text.splitlines() if not line.startswith("#")][0]
            print(f"== block {number}: {shown}", flush=True)
            if not block.ready:
                if not run_block(number, block, shell):
                    return False
                continue
            program = Program(block, folder, environment, number)
            programs.append(program)
            if not program.wait_ready():
                return failed(f"block {number} never printed {block.ready!r}:\n"
                              f"{program.output()}")
        return True
    finally:
        shell.close()


def stop_programs(programs):
    """Ends the programs of their own terminals, the service's last."""
    ok = True
    for program in reversed(programs):
        status = program.stop()
        if re.search(r"^scripts/run-service\b", program.block.text, re.M) and status != 0:
            ok = failed(f"scripts/run-service ended with status {status} on SIGTERM")
    return ok


def show_what_ran(programs, folder):
    for program in programs:
        print(f"== {program.block.text.strip()}\n{program.output()}", flush=True)
    log = os.path.join(folder, "run/platform-root/var/lib/Tessaryn/logs/vpn-service.log")
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            print("== service log\n" + f.read(), flush=True)


def in_private_network():
    """Re-runs this test in a network namespace of its own, once."""
    if os.environ.get("TESSARYN_README_TEST_NETNS") == "1":
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "route", "add", "default", "dev", "lo"]):
            if subprocess.run(command, check=False).returncode != 0:
                skip(f"{' '.join(command)} failed in the private network namespace")
        return
    if subprocess.run(["unshare", "-n", "true"], check=False).returncode != 0:
        skip("no network namespace can be made here (unshare -n)")
    environment = dict(os.environ, TESSARYN_README_TEST_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", "--", sys.executable] + sys.argv,
                            env=environment, check=False).returncode)


def main():
    source, build = (os.path.abspath(path) for path in sys.argv[1:3])
    if os.geteuid() != 0:
        skip("the commands need root (sshd, the update's protected stage)")
    for tool in ("sshd", "ssh-keygen", "java", "wixl", "osslsigncode", "msiextract", "ip",
                 "unshare"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            skip(f"{tool} is not installed")
    if not os.path.exists(os.path.join(build, "tests/doubles/tessaryn-desktop-double.jar")):
        skip("this build has no desktop application double (no Java compiler)")
    in_private_network()

    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    ok = check_links(readme) & check_json_tests_example(readme, build)
    blocks = blocks_of(readme)
    if len(blocks) < 10:
        ok = failed(f"README shows {len(blocks)} command blocks for the service, too few")
    folder = tempfile.mkdtemp(prefix="tessaryn-readme-")
    programs = []
    try:
        for name in ("scripts", "tests"):
            os.symlink(os.path.join(source, name), os.path.join(folder, name))
        os.mkdir(os.path.join(folder, "build"))
        os.symlink(build, os.path.join(folder, "build/run-service"))
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "LOCALAPPDATA", "TESSARYN_PLATFORM_ROOT",
                                       "TESSARYN_README_TEST_NETNS")}
        ran = run_blocks(blocks, folder, environment, programs)
        stopped = stop_programs(programs)
        if not (ran and stopped):
            show_what_ran(programs, folder)
        ok = ok and ran and stopped
    finally:
        for program in programs:
            program.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("readme_commands_test: " + ("passed" if ok else "FAILED"), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
