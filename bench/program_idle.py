#!/usr/bin/env python3
"""What the companion program costs while its settings window is open and nothing happens.

Starts `Velk for Live` from the build tree's bundle on an empty home, in an Xvfb display of its own,
and measures, per run:
  - first state: from the start to the first state that the page received (the web view's trace
    writes "echo state ..." when the page has handed it to its listeners);
  - idle CPU: the CPU time of the program and every process it started (the web view's child and
    WebKit's own processes, found by the session that the program leads) over the idle window that
    follows the first state, as a share of one core; the busiest threads are listed;
  - close: from SIGINT (on which the framework quits the application) to the program's exit; a
    reader thread that does not wake for quit would hang here.

    python3 bench/program_idle.py [--build build] [--runs 3] [--idle 10] [--settle 0]

A benchmark, run by hand: the figures depend on the machine and what else it is doing.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    """The fields of a /proc stat file after the command name (field 3 onwards)."""
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def session_processes(session):
    """{pid: (name, ticks)} of every process in the session."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fields = stat_fields("/proc/%s/stat" % pid)
            if int(fields[3]) != session:
                continue
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
            found[int(pid)] = (name, int(fields[11]) + int(fields[12]))
        except (OSError, IndexError, ValueError):
            continue
    return found


def thread_times(pids):
    """{(pid, tid): (process name, thread name, nanoseconds on the CPU)}."""
    found = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                process = f.read().strip()
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name = f.read().strip()
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    found[(pid, int(tid))] = (process, name, int(f.read().split()[0]))
        except (OSError, ValueError):
            continue
    return found


class VirtualDisplay:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def first_state_seen(trace):
    try:
        with open(trace, encoding="utf-8", errors="replace") as f:
            return any(line.startswith("echo state ") for line in f)
    except FileNotFoundError:
        return False


def run_once(program, idle, settle, timeout):
    root = tempfile.mkdtemp(prefix="velk-idle-bench-")
    display = VirtualDisplay()
    try:
        home = os.path.join(root, "home")        # empty: no plug-ins, no Live
        user = os.path.join(root, "user")
        os.makedirs(home)
        os.makedirs(user)
        trace = os.path.join(root, "trace.txt")
        env = dict(os.environ, DISPLAY=display.name, VELK_TEST_HOME=home, HOME=user,
                   VELK_WEBVIEW_TRACE=trace)
        env.pop("VELK_WEBVIEW_TEST_SCRIPT", None)
        with open(os.path.join(root, "output.txt"), "wb") as output:
            start = time.monotonic()
            process = subprocess.Popen([program], env=env, cwd=root, stdout=output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            while not first_state_seen(trace):
                if process.poll() is not None:
                    raise RuntimeError("the program ended (%d) before its page received a state "
                                       "(another instance running?)" % process.returncode)
                if time.monotonic() - start > timeout:
                    raise RuntimeError("no state on the page within %g s" % timeout)
                time.sleep(0.01)
            first_state = time.monotonic() - start

            time.sleep(settle)
            before = session_processes(process.pid)
            threads_before = thread_times(before)
            begin = time.monotonic()
            time.sleep(idle)
            after = session_processes(process.pid)
            threads_after = thread_times(after)
            elapsed = time.monotonic() - begin

            # Processes that ended during the window are missed; ones that started count in full.
            ticks = sum(t - before.get(pid, (None, 0))[1] for pid, (_, t) in after.items())
            share = ticks / TICKS / elapsed
            busiest = sorted(((ns - threads_before.get(key, (None, None, 0))[2], process_name, name)
                              for key, (process_name, name, ns) in threads_after.items()), reverse=True)[:4]
            names = sorted(name for name, _ in after.values())

            process.send_signal(signal.SIGINT)   # the framework quits the application on SIGINT
            closing = time.monotonic()
            try:
                process.wait(30)
                close = time.monotonic() - closing
            except subprocess.TimeoutExpired:
                close = None
            return first_state, share, busiest, names, close
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="the build tree (default: build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of the idle window")
    parser.add_argument("--settle", type=float, default=0.0,
                        help="seconds between the first state and the idle window")
    parser.add_argument("--timeout", type=float, default=60.0, help="longest wait for the first state")
    arguments = parser.parse_args()

    program = os.path.join(os.path.abspath(arguments.build), "Velk for Live.app", "Contents", "x86_64-linux", "Velk for Live")
    if not os.path.isfile(program):
        sys.exit("no program at %s: build the velk_app_bundle target" % program)

    firsts, shares = [], []
    for run in range(arguments.runs):
        first_state, share, busiest, names, close = run_once(program, arguments.idle, arguments.settle,
                                                             arguments.timeout)
        firsts.append(first_state)
        shares.append(share)
        print("run %d: first state %.2f s, idle CPU %.1f%% of one core over %g s, close %s"
              % (run + 1, first_state, share * 100, arguments.idle,
                 "%.2f s" % close if close is not None else "did not end within 30 s"))
        print("  processes: %s" % ", ".join(names))
        print("  busiest threads: %s" % ", ".join("%s/%s %.0f ms" % (p, t, ns / 1e6) for ns, p, t in busiest))
        sys.stdout.flush()

    print("median: first state %.2f s, idle CPU %.1f%% of one core"
          % (statistics.median(firsts), statistics.median(shares) * 100))


if __name__ == "__main__":
    main()
