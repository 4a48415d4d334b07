"""The companion program as a user starts it: `Velk for Live` from its application bundle, on a test
home holding the reference plug-ins, in a virtual display of its own (Xvfb), with the real web view.

The web view's test hooks show what crossed the bridge: VELK_WEBVIEW_TRACE names a file that
receives each page event, each dropped message and each native event as the page received it
("echo"); VELK_WEBVIEW_TEST_SCRIPT is a script that runs inside the page after the page's own.

    VELK_APP_BUNDLE=<build>/Velk\\ for\\ Live.app VELK_TEST_COMPONENTS=<build>/test-components \\
        python3 -m unittest -v test_program
"""
import fcntl
import json
import os
import plistlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

APP = os.environ.get("VELK_APP_BUNDLE", "")
PROGRAM = os.path.join(APP, "Contents", "x86_64-linux", "Velk for Live")
COMPONENTS = os.environ.get("VELK_TEST_COMPONENTS", "")
REFERENCE = ["VelkReference", "VelkReferenceNoStretch", "VelkReferencePlain"]   # the last has no ARA tag
ID = {"VelkReference": "AudioUnit:Effects/aufx,Rfar,Velk",
      "VelkReferenceNoStretch": "AudioUnit:Effects/aufx,Rfns,Velk"}
STATE_KEYS = ["automatic", "plugins", "status", "problem", "version", "autoUpdates"]
PLUGIN_KEYS = ["id", "name", "manufacturer", "enabled", "installed"]
NO_LIBRARY = "Live's User Library was not found. Open Live once, then reopen this app."
SCREEN = (1280, 1024)

# The page's palette (what the screenshot is compared with).
BACKGROUND = (0xa5, 0xa5, 0xa5)
RULE = (0x6e, 0x6e, 0x6e)
ON = (0xf4, 0xbc, 0x41)
OFF = (0xcf, 0xcf, 0xcf)
PROBLEM_BAR = (0xfe, 0xb9, 0x02)
PALETTE = {BACKGROUND: "bg", RULE: "rule", ON: "on", OFF: "off", PROBLEM_BAR: "bar"}


def wait_for(condition, timeout=120.0, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


class VirtualDisplay:
    """An Xvfb server of the test's own, so that screenshots show only this program."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp", "-br"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)

    def screenshot(self, path=None):
        """The whole screen as rows of (r, g, b); saved as an image too when path is given."""
        ppm = subprocess.run(["import", "-display", self.name, "-window", "root", "-depth", "8", "ppm:-"],
                             check=True, stdout=subprocess.PIPE).stdout
        if path:
            subprocess.run(["convert", "ppm:-", path], input=ppm, check=True)
        header, offset = [], 0
        while len(header) < 4:     # P6, width, height, maxval, separated by white space
            while ppm[offset:offset + 1].isspace():
                offset += 1
            start = offset
            while not ppm[offset:offset + 1].isspace():
                offset += 1
            header.append(ppm[start:offset])
        width, height = int(header[1]), int(header[2])
        assert header[0] == b"P6" and header[3] == b"255", header
        data = ppm[offset + 1:]
        return [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                for y in range(height)]


def window_bounds(pixels):
    """(left, top, right, bottom) of everything that is not the black screen."""
    rows = [y for y, row in enumerate(pixels) if any(p != (0, 0, 0) for p in row)]
    columns = [x for x in range(len(pixels[0])) if any(pixels[y][x] != (0, 0, 0) for y in rows)]
    return columns[0], rows[0], columns[-1] + 1, rows[-1] + 1


def palette_runs(pixels, x, top, bottom):
    """The page's palette colours met going down column x, one entry per run; other colours
    (borders, text) are skipped."""
    runs = []
    for y in range(top, bottom):
        name = PALETTE.get(pixels[y][x])
        if name and (not runs or runs[-1] != name):
            runs.append(name)
    return runs


def process_state(pid, thread=None):
    """The one-letter state of a process or one of its threads; None once it is gone."""
    path = "/proc/%d/task/%d/stat" % (pid, thread) if thread else "/proc/%d/stat" % pid
    try:
        with open(path) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def continue_process(pid):
    """Lets a stopped process go on; one that has ended already is left alone."""
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def child_processes(pid):
    """[(pid, arguments)] of the processes whose parent is pid."""
    found = []
    for child in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % child) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % child, "rb") as f:
                arguments = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid:
            found.append((int(child), arguments))
    return found


def web_view_children(pid):
    """The web view's processes that the program started (the program itself with an argument)."""
    return [child for child, arguments in child_processes(pid) if b"--juce-gtkwebkitfork-child" in arguments]


def tracer_of(pid):
    """The pid of the process that traces pid (0 when none); None once pid is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(next(line for line in f if line.startswith("TracerPid:")).split()[1])
    except (OSError, StopIteration, ValueError):
        return None


def signal_pending(pid):
    """Whether a signal waits to be delivered to the process (a stopped one keeps all but SIGKILL)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return any(int(line.split()[1], 16) != 0 for line in f if line.startswith(("SigPnd:", "ShdPnd:")))
    except (OSError, ValueError):
        return False


POLL_CALLS = {"7", "271"}   # poll and ppoll on x86-64
FLOCK_CALLS = {"73"}        # flock on x86-64
PIPE_BYTES = 64 * 1024      # what a pipe holds on Linux


def reader_asleep_in_poll(pid):
    """Whether the program's web view reader thread ("Webview") sleeps inside poll."""
    for thread in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, thread)) as f:
                if f.read().strip() != "Webview":
                    continue
            with open("/proc/%d/task/%s/syscall" % (pid, thread)) as f:
                call = f.read().split()[0]
        except (OSError, IndexError):
            continue
        return process_state(pid, int(thread)) == "S" and call in POLL_CALLS
    return False


def main_thread_asleep_in(pid, calls):
    """Whether the program's main thread (its message thread) sleeps inside one of the calls."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return process_state(pid) == "S" and call in calls


class TestHome:
    """A home folder with the reference plug-ins in its Components folder, and the program's run."""

    def __init__(self, user_library=True):
        self.root = tempfile.mkdtemp(prefix="velk-app-test-")
        self.home = os.path.join(self.root, "home")
        self.components = os.path.join(self.home, "Library/Audio/Plug-Ins/Components")
        os.makedirs(self.components)
        for name in REFERENCE:
            shutil.copytree(os.path.join(COMPONENTS, name + ".component"),
                            os.path.join(self.components, name + ".component"), symlinks=True)
        if user_library:
            os.makedirs(os.path.join(self.home, "Music/Ableton/User Library"))
        self.settings = os.path.join(self.home, "Library/Application Support/Velk/settings.json")
        self.trace = os.path.join(self.root, "trace.txt")
        self.process = None

    def wrapper(self, name):
        return os.path.join(self.components, name + " Velk.component")

    def start(self, display, script=None, trace=None, user_home=None, program=PROGRAM, path=None):
        env = dict(os.environ)
        env.update({"DISPLAY": display.name, "VELK_TEST_HOME": self.home,
                    "HOME": user_home or os.path.join(self.root, "user"),
                    "VELK_WEBVIEW_TRACE": trace or self.trace})
        # GTK and WebKit, which the web view loads, keep allocations of their own when the program
        # quits; a sanitizer build's leak check would call them leaks and end a clean quit with an
        # abort. What these tests check of a quit is the program's own exit.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        if path:
            env["PATH"] = path + os.pathsep + env.get("PATH", "")
        os.makedirs(env["HOME"], exist_ok=True)
        env.pop("VELK_WEBVIEW_TEST_SCRIPT", None)
        if script:
            path = os.path.join(self.root, "test-script-%d.js" % time.monotonic_ns())
            with open(path, "w") as f:
                f.write(script)
            env["VELK_WEBVIEW_TEST_SCRIPT"] = path
        # Its output goes to a file: a pipe that nobody reads would stop the program once it is full.
        with open(os.path.join(self.root, "output-%d.txt" % time.monotonic_ns()), "wb") as output:
            process = subprocess.Popen([program], env=env, cwd=self.root, stdout=output, stderr=subprocess.STDOUT)
        if self.process is None:
            self.process = process
        return process

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not os.environ.get("VELK_KEEP_TEST_HOME"):
            shutil.rmtree(self.root, ignore_errors=True)

    def wrapper_waiting_for_live(self):
        """A wrapper of a plug-in the user switched off, to be removed, and a running Live, which
        keeps it waiting: (the wrapper's path, Live's process)."""
        os.makedirs(os.path.dirname(self.settings))
        with open(self.settings, "w") as f:
            json.dump({"automatic": True, "disabled": [ID["VelkReferenceNoStretch"]]}, f)
        stale = self.wrapper("VelkReferenceNoStretch")
        shutil.copytree(os.path.join(COMPONENTS, "VelkReferenceNoStretch.component"), stale, symlinks=True)
        info = os.path.join(stale, "Contents/Info.plist")
        with open(info, "rb") as f:
            plist = plistlib.load(f)
        plist["VelkTarget"] = {"identifier": ID["VelkReferenceNoStretch"], "name": "VelkReferenceNoStretch", "manufacturer": "Velk"}
        plist["VelkEngineFingerprint"] = "0" * 32
        with open(info, "wb") as f:
            plistlib.dump(plist, f)

        # Under a test home, the program sees only a Live inside that home.
        live_app = os.path.join(self.home, "Applications", "Ableton Live 12 Suite.app")
        os.makedirs(os.path.join(live_app, "Contents/x86_64-linux"))
        shutil.copy("/bin/sleep", os.path.join(live_app, "Contents/x86_64-linux/Live"))
        with open(os.path.join(live_app, "Contents/Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.ableton.live", "CFBundleExecutable": "Live"}, f)
        return stale, subprocess.Popen([os.path.join(live_app, "Contents/x86_64-linux/Live"), "300"])

    def output(self):
        """What the program's runs wrote to standard output and error."""
        text = ""
        for name in sorted(os.listdir(self.root)):
            if name.startswith("output-"):
                with open(os.path.join(self.root, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def sync_lock(self):
        """The file that syncs take their lock on (in the user's home, beside the test home)."""
        return os.path.join(self.root, "user", "Library/Caches/com.corvane.velk.sync")

    def trace_lines(self, prefix, path=None):
        try:
            with open(path or self.trace, encoding="utf-8") as f:
                return [line[len(prefix):].rstrip("\n") for line in f if line.startswith(prefix)]
        except FileNotFoundError:
            return []

    def states(self):
        """Every "state" the page received, in order, with the order of its keys kept."""
        return [json.loads(line) for line in self.trace_lines("echo state ")]

    def wait_for_states(self, count, timeout=120.0):
        states = wait_for(lambda: len(self.states()) >= count and self.states(), timeout)
        if not states:
            raise AssertionError("the page received %d states, not %d; trace:\n%s"
                                 % (len(self.states()), count, "".join(open(self.trace).readlines()[-20:])
                                    if os.path.exists(self.trace) else "(none)"))
        return states

    def read_settings(self):
        with open(self.settings, "rb") as f:
            return json.loads(f.read().decode("utf-8"))


def click_switch_of(name):
    """A script for the page: once the first state is shown, click the switch of the named plug-in
    the way a user's click reaches it."""
    return """
(function () {
  var clicked = false;
  window.__JUCE__.backend.addEventListener("state", function () {
    if (clicked) return;
    clicked = true;
    setTimeout(function () {
      document.querySelectorAll("#plugins > .setting").forEach(function (row) {
        if (row.querySelector(".labelwrap > div").textContent === %s)
          row.querySelector(".toggle").click();
      });
    }, 300);
  });
  document.fonts.ready.then(function () {
    window.__JUCE__.backend.emitEvent("velk-test", { fonts: document.fonts.check("500 10px 'Work Sans'")
                                                     && document.fonts.check("600 10px 'Work Sans'") });
  });
})();
""" % json.dumps(name)


def click_in_turn(*ids):
    """A script for the page: on each of the first states, click the next of the controls named by id."""
    return """
(function () {
  var ids = %s, next = 0;
  window.__JUCE__.backend.addEventListener("state", function () {
    if (next < ids.length) document.getElementById(ids[next++]).click();
  });
})();
""" % json.dumps(list(ids))


@unittest.skipUnless(os.path.isfile(PROGRAM) and os.path.isdir(COMPONENTS),
                     "set VELK_APP_BUNDLE and VELK_TEST_COMPONENTS to the build's bundle and test components")
class ProgramTests(unittest.TestCase):
    def setUp(self):
        self.display = VirtualDisplay()
        self.homes = []

    def tearDown(self):
        for home in self.homes:
            home.close()
        self.display.close()

    def make_home(self, **options):
        home = TestHome(**options)
        self.homes.append(home)
        return home

    def picture_when(self, drawn, timeout=120.0):
        """The screen once drawn(pixels) holds (the window shows what the test checks), or the last
        screenshot when it never does."""
        shot = [None]

        def check():
            shot[0] = self.display.screenshot()
            try:
                return drawn(shot[0])
            except IndexError:      # nothing on the screen yet
                return False
        wait_for(check, timeout, 0.2)
        return shot[0]

    def check_state_form(self, state):
        self.assertEqual(list(state.keys()), STATE_KEYS)
        for plugin in state["plugins"]:
            self.assertEqual(list(plugin.keys()), PLUGIN_KEYS)
        self.assertEqual(state["version"], "0.3.1")

    def test_start_without_user_library_lists_plugins_and_shows_the_problem(self):
        home = self.make_home(user_library=False)
        home.start(self.display)

        state = home.wait_for_states(1)[0]
        self.check_state_form(state)
        self.assertEqual(state["plugins"], [
            {"id": ID["VelkReference"], "name": "VelkReference", "manufacturer": "Velk", "enabled": True, "installed": True},
            {"id": ID["VelkReferenceNoStretch"], "name": "VelkReferenceNoStretch", "manufacturer": "Velk", "enabled": True, "installed": True}])
        self.assertEqual((state["automatic"], state["status"], state["problem"], state["autoUpdates"]),
                         (True, NO_LIBRARY, True, True))
        self.assertEqual(home.trace_lines("page velk ")[0], '{"type": "ready"}')
        self.assertTrue(os.path.isdir(home.wrapper("VelkReference")))
        self.assertTrue(os.path.isdir(home.wrapper("VelkReferenceNoStretch")))
        self.assertFalse(os.path.exists(home.wrapper("VelkReferencePlain")))

        # The picture: the page in the palette, with the problem bar beside the status.
        def bar_rows_of(pixels):
            left, top, right, bottom = window_bounds(pixels)
            return [y for y in range(top, bottom) if pixels[y][left + 23] == PROBLEM_BAR]
        pixels = self.picture_when(lambda p: window_bounds(p)[2] - window_bounds(p)[0] == 420 and len(bar_rows_of(p)) > 5)
        left, top, right, bottom = window_bounds(pixels)
        self.assertEqual(right - left, 420)
        bar_rows = bar_rows_of(pixels)
        self.assertGreater(len(bar_rows), 5)
        self.assertEqual(pixels[bar_rows[0]][left + 25], BACKGROUND)   # 3 px wide

    def test_switching_a_plugin_off_on_the_page_removes_its_wrapper(self):
        home = self.make_home()
        home.start(self.display, script=click_switch_of("VelkReferenceNoStretch"))

        first = home.wait_for_states(1)[0]
        self.check_state_form(first)
        self.assertEqual(first["status"], "Done: created VelkReference Velk, VelkReferenceNoStretch Velk. "
                                          "If Live is open, restart it to see the changes.")
        self.assertFalse(first["problem"])
        self.assertTrue(os.path.isfile(os.path.join(home.home, "Music/Ableton/User Library/Remote Scripts/Velk/__init__.py")))

        self.assertTrue(wait_for(lambda: not os.path.exists(home.wrapper("VelkReferenceNoStretch"))))
        second = home.wait_for_states(2)[1]
        self.check_state_form(second)
        self.assertEqual([(p["name"], p["enabled"], p["installed"]) for p in second["plugins"]],
                         [("VelkReference", True, True), ("VelkReferenceNoStretch", False, False)])
        self.assertEqual(second["status"], "Done: removed VelkReferenceNoStretch Velk. If Live is open, restart it to see the changes.")
        self.assertEqual(home.read_settings(), {"automatic": True, "disabled": [ID["VelkReferenceNoStretch"]]})
        self.assertIn('{"type": "plugin", "id": "%s", "on": false}' % ID["VelkReferenceNoStretch"], home.trace_lines("page velk "))
        self.assertIn('{"fonts": true}', home.trace_lines("page velk-test (no listener) "))
        self.assertTrue(os.path.isdir(home.wrapper("VelkReference")))

        # The picture: the window is the page's reported height, and down the switches' column the
        # palette shows, section by section, rule, plug-ins on and off, detection on and Scan,
        # updates on and Check, and the last rule.
        heights = lambda: [json.loads(h)["value"] for h in home.trace_lines("page velk ") if '"height"' in h]
        size = lambda: (420, min(900, max(200, heights()[-1]))) if heights() else None
        runs = ["bg", "rule", "bg", "on", "bg", "off", "bg",
                "rule", "bg", "on", "bg", "off", "bg",
                "rule", "bg", "on", "bg", "off", "bg",
                "rule", "bg"]

        def drawn(pixels):
            left, top, right, bottom = window_bounds(pixels)
            return (right - left, bottom - top) == size() and palette_runs(pixels, right - 22 - 4, top, bottom) == runs
        pixels = self.picture_when(drawn)
        left, top, right, bottom = window_bounds(pixels)
        self.assertEqual((right - left, bottom - top), size())
        self.assertEqual(pixels[top + 5][left + 5], BACKGROUND)
        self.assertEqual(palette_runs(pixels, right - 22 - 4, top, bottom), runs)

    def test_automatic_detection_clears_the_status_and_a_scan_without_changes_says_so(self):
        home = self.make_home(user_library=False)
        home.start(self.display, script=click_in_turn("auto", "scan"))

        # Switching automatic detection off clears the status but leaves the problem; the scan's
        # sync then changes nothing and clears the problem, and the scan says that all is up to date.
        states = home.wait_for_states(4)
        self.assertEqual([(s["automatic"], s["status"], s["problem"]) for s in states],
                         [(True, NO_LIBRARY, True),
                          (False, "", True),
                          (False, "", False),
                          (False, "All up to date: no new ARA plugins.", False)])
        self.assertEqual(home.read_settings(), {"automatic": False, "disabled": []})

    def test_hostile_page_events_are_dropped_and_the_settings_stay_whole(self):
        home = self.make_home()
        no_stretch = json.dumps(ID["VelkReferenceNoStretch"])
        script = """
(function () {
  // Phases end with a switch of automatic updates, whose state tells that the phase was handled
  // (other events of a phase send states of their own).
  var b = window.__JUCE__.backend, phase = 0;
  function raw(text) {   // straight to the scheme, past the page's bridge
    var f = document.createElement("iframe");
    f.style.display = "none";
    f.src = "juce://juce.events/" + text;
    document.body.appendChild(f);
  }
  function nest(depth) { var o = {type: "automatic", on: true}; for (var i = 0; i < depth; ++i) o = {a: o}; return o; }
  b.addEventListener("state", function (s) {
    if (phase === 0) {
      phase = 1;
      raw("%%ZZ");
      raw("%%FF%%FE%%FD");
      raw("not%%20json");
      raw(encodeURIComponent('{"seq":0,"got":0,"events":[1,["velk"],["velk",5],["velk","{\\\\"type\\\\":"]]}'));
      raw(encodeURIComponent(JSON.stringify({seq: 0, got: 0, events: [["velk", "[".repeat(200000)]]})));
      raw(encodeURIComponent('{"seq":1e308,"got":-1e308,"dropped":1e300,"events":[]}'));
      raw("x".repeat(1100000));
      [{type: "no such type"}, {}, null, "text", 5, [1, 2], {type: 5}, {type: "height"},
       {type: "height", value: 1e308}, {type: "height", value: -1e308}, {type: "height", value: "abc"},
       {type: "automatic"}, {type: "plugin"}, {type: "plugin", id: {x: 1}, on: "yes"},
       {type: "ready", junk: "x".repeat(500000)}, nest(40)].forEach(function (e) { b.emitEvent("velk", e); });
      b.emitEvent("velk", nest(200000));      // too deep even to be written as JSON
      for (var i = 0; i < 3000; ++i) b.emitEvent("velk", {type: "nonsense", i: i});
      b.emitEvent("velk", {type: "autoUpdates", on: false});
    } else if (phase === 1 && s.autoUpdates === false) {
      phase = 2;
      for (var j = 0; j < 2000; ++j) b.emitEvent("velk", {type: "height", value: 200 + j %% 700});
      for (var k = 0; k < 30; ++k) b.emitEvent("velk", {type: "plugin", id: %(id)s, on: k %% 2 === 1});
      b.emitEvent("velk", {type: "plugin", id: %(id)s, on: false});
      b.emitEvent("velk", {type: "autoUpdates", on: true});
    } else if (phase === 2 && s.autoUpdates === true) {
      phase = 3;
      b.emitEvent("velk-test", {done: true});
    }
  });
})();
""" % {"id": no_stretch}
        process = home.start(self.display, script=script)

        # Read the settings file all along: every read sees a whole file.
        reads, bad, stop = [0], [], threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    with open(home.settings, "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    continue
                try:
                    settings = json.loads(data.decode("utf-8"))
                    if set(settings) != {"automatic", "disabled"}:
                        bad.append(data)
                except ValueError:
                    bad.append(data)
                reads[0] += 1
        thread = threading.Thread(target=reader)
        thread.start()
        try:
            done = wait_for(lambda: home.trace_lines("page velk-test (no listener) "), 240, 0.2)
        finally:
            stop.set()
            thread.join()

        self.assertTrue(done, "the page's last event never arrived")
        self.assertIsNone(process.poll(), "the program ended")
        self.assertEqual(bad, [])
        self.assertGreater(reads[0], 100)

        drops = "\n".join(home.trace_lines("drop "))
        for reason in ["message not percent-encoded UTF-8",                        # %ZZ and %FF%FE%FD
                       "message not a JSON object with events",                    # not json
                       "event not an [identifier, JSON text] pair",
                       'event on "velk" not JSON, or nested too deep',             # [[[..., {"type": and nest(40)
                       "events refused by the page"]:                              # nest(200000)
            self.assertIn(reason, drops)
        self.assertGreaterEqual(drops.count("not percent-encoded UTF-8"), 2)
        self.assertGreaterEqual(drops.count("not JSON, or nested too deep"), 3)

        self.assertEqual(len([line for line in home.trace_lines("page velk ") if '"nonsense"' in line]), 3000)
        self.assertEqual(home.read_settings(), {"automatic": False, "disabled": ["", ID["VelkReferenceNoStretch"]]})

        # The last switch's sync removes the wrapper; the state that reports it says so.
        plugins_of = lambda state: [(p["name"], p["enabled"], p["installed"]) for p in state["plugins"]]
        switched_off = [("VelkReference", True, True), ("VelkReferenceNoStretch", False, False)]
        self.assertTrue(wait_for(lambda: plugins_of(home.states()[-1]) == switched_off),
                        "the last state: %s" % home.states()[-1])
        self.check_state_form(home.states()[-1])
        self.assertFalse(os.path.exists(home.wrapper("VelkReferenceNoStretch")))

    def test_identifiers_that_settings_cannot_hold_leave_the_settings_file_whole(self):
        """A "plugin" event whose id holds a lone surrogate (JSON.stringify writes it as the escape
        \\ud800) or is 600 KB long is refused with the problem shown, and the file stays one that
        loads; a real switch afterwards is saved."""
        home = self.make_home()
        script = """
(function () {
  var b = window.__JUCE__.backend, phase = 0;
  var events = [{type: "plugin", id: "\\ud800", on: false},
                {type: "plugin", id: "AudioUnit:Effects/aufx,\\udc00x,Velk", on: false},
                {type: "plugin", id: "a".repeat(600000), on: false},
                {type: "plugin", id: "b".repeat(600000), on: false},
                {type: "plugin", id: %(id)s, on: false}];
  b.addEventListener("state", function () {
    // One event per state, so that each arrives alone.
    if (phase < events.length) b.emitEvent("velk", events[phase++]);
    else if (phase++ === events.length) b.emitEvent("velk-test", {done: true});
  });
})();
""" % {"id": json.dumps(ID["VelkReferenceNoStretch"])}
        process = home.start(self.display, script=script)
        done = wait_for(lambda: home.trace_lines("page velk-test (no listener) "), 120, 0.2)
        self.assertTrue(done, "the page's last event never arrived")
        self.assertIsNone(process.poll(), "the program ended")

        with open(home.settings, "rb") as f:
            data = f.read()
        self.assertLessEqual(len(data), 1024 * 1024)
        self.assertEqual(json.loads(data.decode("utf-8")), {"automatic": True, "disabled": [ID["VelkReferenceNoStretch"]]})
        refused = [s for s in home.states() if s["status"] == "Something went wrong: the settings could not be saved."]
        self.assertEqual(len(refused), 4)
        self.assertTrue(all(s["problem"] for s in refused))
        self.assertFalse(os.path.exists(home.wrapper("VelkReferenceNoStretch")))
        self.assertTrue(os.path.isdir(home.wrapper("VelkReference")))

    def test_page_events_with_fields_of_the_wrong_kind_are_dropped_whole(self):
        """Each event below names a type the program knows but holds a field of another kind than
        the page sends; each is dropped whole, with a trace, and changes neither the settings file,
        the wrappers, the status nor the updater's switch."""
        home = self.make_home()
        os.makedirs(os.path.dirname(home.settings))
        with open(home.settings, "w") as f:
            json.dump({"automatic": True, "disabled": []}, f)
        reference = ID["VelkReference"]
        mistyped = [
            {"type": "automatic", "on": "true"},
            {"type": "automatic", "on": "false"},
            {"type": "automatic", "on": 0},
            {"type": "automatic", "on": None},
            {"type": "plugin", "id": reference, "on": "true"},
            {"type": "plugin", "id": reference, "on": [True]},
            {"type": "plugin", "id": reference, "on": None},
            {"type": "plugin", "id": 5, "on": False},
            {"type": "plugin", "id": [reference], "on": False},
            {"type": "plugin", "id": None, "on": True},
            {"type": "plugin", "id": {"id": reference}, "on": True},
            {"type": "autoUpdates", "on": "false"},
            {"type": "autoUpdates", "on": 0},
            {"type": "height", "value": "900"},
            {"type": "height", "value": True},
            {"type": ["automatic"], "on": False},
        ]
        script = """
(function () {
  // One mistyped event per state, each followed by "ready", whose state shows that it was handled.
  var b = window.__JUCE__.backend, events = %s, next = 0;
  b.addEventListener("state", function () {
    if (next < events.length) {
      b.emitEvent("velk", events[next++]);
      b.emitEvent("velk", {type: "ready"});
    } else if (next++ === events.length) {
      b.emitEvent("velk-test", {done: true});
    }
  });
})();
""" % json.dumps(mistyped)
        home.start(self.display, script=script)
        first = home.wait_for_states(1)[0]
        self.assertEqual([(p["name"], p["enabled"], p["installed"]) for p in first["plugins"]],
                         [("VelkReference", True, True), ("VelkReferenceNoStretch", True, True)])
        before = os.stat(home.settings)

        self.assertTrue(wait_for(lambda: home.trace_lines("page velk-test (no listener) ")),
                        "the page's last event never arrived; it received %d states" % len(home.states()))
        handled = home.states()
        self.assertEqual(len(handled), 1 + len(mistyped))
        after = os.stat(home.settings)
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_size), (before.st_ino, before.st_mtime_ns, before.st_size))
        self.assertEqual(home.read_settings(), {"automatic": True, "disabled": []})
        for state in handled:
            self.assertEqual((state["automatic"], state["autoUpdates"], state["status"]), (True, True, first["status"]))
            self.assertEqual(state["plugins"], first["plugins"])
        self.assertTrue(os.path.isdir(home.wrapper("VelkReference")))
        self.assertTrue(os.path.isdir(home.wrapper("VelkReferenceNoStretch")))

        refused = home.trace_lines('drop event on "velk" refused: ')
        self.assertEqual(len(refused), len(mistyped), "\n".join(refused))
        for event, line in zip(mistyped, refused):
            self.assertEqual(json.loads(line[line.index("{"):]), event, line)
        self.assertIn('"on" is not a bool', refused[0])
        self.assertIn('"id" is not text', refused[7])
        self.assertIn('"value" is not a number', refused[13])
        self.assertIn('"type" is not text', refused[15])

    def test_a_second_start_ends_at_once_and_leaves_the_first(self):
        home = self.make_home()
        first = home.start(self.display)
        home.wait_for_states(1)

        second_trace = os.path.join(home.root, "second-trace.txt")
        second = home.start(self.display, trace=second_trace)
        self.assertEqual(second.wait(120), 0)
        self.assertEqual(home.trace_lines("page ", second_trace), [])
        self.assertIsNone(first.poll())

    def test_programs_of_two_homes_run_side_by_side(self):
        # One user with two homes (two test runs on one machine): the lock that keeps one instance
        # lies in each home, so neither start ends the other.
        first, second = self.make_home(), self.make_home()
        user = os.path.join(first.root, "user")
        first.start(self.display, user_home=user)
        second.start(self.display, user_home=user)

        self.check_state_form(first.wait_for_states(1)[0])
        self.check_state_form(second.wait_for_states(1)[0])
        self.assertIsNone(first.process.poll())
        self.assertIsNone(second.process.poll())

    def test_the_notices_link_starts_the_opener_with_the_path_as_one_argument(self):
        # An install folder whose name a shell would read as commands, holding the program and the
        # notices file; an opener on PATH that records what it was given and ends at once.
        home = self.make_home()
        folder = os.path.join(home.root, 'in "quotes" $(touch injected) `touch injected` $HOME')
        app = os.path.join(folder, "Velk for Live.app")
        for part in ["Contents/x86_64-linux/Velk for Live", "Contents/Info.plist",
                     "Contents/Resources/Third-Party Notices.txt"]:
            os.makedirs(os.path.dirname(os.path.join(app, part)), exist_ok=True)
            shutil.copy2(os.path.join(APP, part), os.path.join(app, part))
        notices = os.path.join(app, "Contents/Resources/Third-Party Notices.txt")

        tools = os.path.join(home.root, "tools")
        record = os.path.join(home.root, "opened.txt")
        os.makedirs(tools)
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("#!/usr/bin/env python3\nimport json, sys\nwith open(%r, 'a') as f:\n"
                    "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % record)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)

        clicks = 3
        program = home.start(self.display, program=os.path.join(app, "Contents/x86_64-linux/Velk for Live"), path=tools,
                             script="""
window.__JUCE__.backend.addEventListener("state", function () {
  if (window.clicked) return;
  window.clicked = true;
  for (var i = 0; i < %d; ++i) document.getElementById("notices").click();
});
""" % clicks)

        def opened():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f]
            except FileNotFoundError:
                return []
        self.assertTrue(wait_for(lambda: len(opened()) >= clicks), "the opener ran %d times" % len(opened()))
        self.assertEqual(opened(), [[notices]] * clicks)

        # Nothing that a shell would have run, and every opener waited for: the program's only
        # child left is its web view.
        self.assertEqual([name for name in os.listdir(home.root) + os.listdir(folder) if name.startswith("injected")], [])
        self.assertTrue(wait_for(lambda: len(child_processes(program.pid)) == 1), child_processes(program.pid))
        self.assertIn(b"--juce-gtkwebkitfork-child", child_processes(program.pid)[0][1])
        self.assertIsNone(program.poll())

    def test_the_web_view_process_ends_with_the_program(self):
        home = self.make_home()
        program = home.start(self.display)
        home.wait_for_states(1)

        children = web_view_children(program.pid)
        self.assertEqual(len(children), 1)
        program.kill()      # no chance to close its window
        program.wait()
        self.assertTrue(wait_for(lambda: process_state(children[0]) in (None, "Z")),
                        "the web view's process outlived the program")

    def test_the_web_views_reader_sleeps_while_idle_and_wakes_to_quit(self):
        # The reader thread of the web view waits for its child's messages in poll; one that
        # polled without waiting would keep a core busy and never be seen asleep.
        for child_died in (False, True):
            with self.subTest(child_died=child_died):
                home = self.make_home()
                try:
                    program = home.start(self.display)
                    home.wait_for_states(1)
                    if child_died:
                        # A child that has gone leaves a closed pipe, which reads as end of file at
                        # once, for ever: the reader must stop watching it, and quitting must not
                        # write to it (SIGPIPE). WebKit's processes, which the child started, hold
                        # the pipe's end too and leave after it.
                        child = web_view_children(program.pid)[0]
                        family = [child] + [grandchild for grandchild, _ in child_processes(child)]
                        os.kill(child, signal.SIGKILL)
                        self.assertTrue(wait_for(lambda: all(process_state(p) in (None, "Z") for p in family)))
                    self.assertTrue(wait_for(lambda: reader_asleep_in_poll(program.pid)),
                                    "the web view's reader thread is not asleep in poll")
                    program.send_signal(signal.SIGINT)      # the framework quits the application
                    self.assertEqual(program.wait(120), 0)
                finally:
                    home.close()    # the next start must not meet this one

    def test_quit_ends_within_a_bound_whatever_the_web_view_process_does(self):
        """Told to quit, the program gives its web view's process a grace period to leave, then
        ends it: a process that is stopped (and so cannot answer), and one that goes on only once
        it has been signalled, both let the program exit, leaving no process behind and signalling
        the process's pid only while it is unreaped."""
        self.assertTrue(shutil.which("strace"), "strace is needed (scripts/setup.sh installs it)")
        for case in ("stopped", "stopped, continued once signalled"):
            with self.subTest(case=case):
                home = self.make_home()
                child = None
                try:
                    program = home.start(self.display)
                    home.wait_for_states(1)
                    child = web_view_children(program.pid)[0]
                    family = [child] + [grandchild for grandchild, _ in child_processes(child)]

                    # The calls of the thread that quits (the main thread) that signal or reap.
                    calls = os.path.join(home.root, "calls.txt")
                    tracer = subprocess.Popen(["strace", "-qq", "-e", "trace=kill,tgkill,wait4", "-e", "signal=none",
                                               "-o", calls, "-p", str(program.pid)], stderr=subprocess.DEVNULL)
                    self.assertTrue(wait_for(lambda: tracer_of(program.pid) not in (None, 0)), "strace did not attach")

                    os.kill(child, signal.SIGSTOP)
                    self.assertTrue(wait_for(lambda: process_state(child) == "T"))
                    program.send_signal(signal.SIGINT)
                    if case == "stopped, continued once signalled":
                        self.assertTrue(wait_for(lambda: process_state(child) in (None, "Z") or signal_pending(child)),
                                        "the web view's process was never signalled")
                        continue_process(child)
                    self.assertEqual(program.wait(180), 0)
                    tracer.wait(120)

                    self.assertTrue(wait_for(lambda: all(process_state(p) in (None, "Z") for p in family), 120),
                                    "left: %s" % [(p, process_state(p)) for p in family])
                    with open(calls) as f:
                        lines = f.read().splitlines()
                    reaped = [i for i, line in enumerate(lines)
                              if line.startswith("wait4(%d," % child) and line.endswith("= %d" % child)]
                    self.assertTrue(reaped, "the web view's process was never reaped:\n" + "\n".join(lines))
                    late = [line for line in lines[reaped[0]:]
                            if line.startswith("kill(%d," % child) or line.startswith("tgkill(%d," % child)]
                    self.assertEqual(late, [], "signals after the reaping:\n" + "\n".join(lines))
                finally:
                    if child is not None:
                        continue_process(child)
                    home.close()    # the next start must not meet this one

    def test_the_program_outlives_its_web_view_process(self):
        """The web view's process ends (a crash, the out-of-memory killer) while wrappers wait for
        Live: the sync that follows Live's quit sends the page its state through the closed pipe,
        and the program lives on, says in its output that the web view has ended, and quits with
        0. Its window is blank until the program starts again, which shows the page."""
        home = self.make_home()
        stale, live = home.wrapper_waiting_for_live()
        try:
            program = home.start(self.display)
            self.assertEqual(home.wait_for_states(1)[0]["status"],
                             "Close Live to finish updating VelkReferenceNoStretch Velk. It will finish on its own.")
            child = web_view_children(program.pid)[0]
            family = [child] + [grandchild for grandchild, _ in child_processes(child)]
            os.kill(child, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: all(process_state(p) in (None, "Z") for p in family)))
            sent_before = len(home.trace_lines("send ")) + len(home.trace_lines("resend "))
        finally:
            live.kill()
            live.wait()

        # The sync's state goes out to the process that has gone.
        self.assertTrue(wait_for(lambda: not os.path.exists(stale)))
        self.assertTrue(wait_for(lambda: len(home.trace_lines("send ")) + len(home.trace_lines("resend ")) > sent_before),
                        "nothing was sent to the page after the web view's process ended")
        self.assertIn("Done: removed VelkReferenceNoStretch Velk.", home.trace_lines("native state ")[-1])
        self.assertTrue(wait_for(lambda: "the web view's process has ended" in home.output()), home.output())
        self.assertIsNone(program.poll(), "the program ended")

        program.send_signal(signal.SIGINT)
        self.assertEqual(program.wait(120), 0)

        # Started again, the program shows the page.
        second_trace = os.path.join(home.root, "second-trace.txt")
        again = home.start(self.display, trace=second_trace)
        try:
            self.assertTrue(wait_for(lambda: home.trace_lines("echo state ", second_trace)), "the page did not come back")
            state = json.loads(home.trace_lines("echo state ", second_trace)[0])
            self.check_state_form(state)
            self.assertEqual([(p["name"], p["enabled"], p["installed"]) for p in state["plugins"]],
                             [("VelkReference", True, True), ("VelkReferenceNoStretch", False, False)])
        finally:
            again.send_signal(signal.SIGINT)
            self.assertEqual(again.wait(120), 0)

    def test_a_web_view_process_that_stops_reading_never_stops_the_program(self):
        """The web view's process stops (it hangs, or is stopped) while the program sends it more
        than a pipe holds: the states of a page's many scans. The program goes back to its message
        loop at once. A process that goes on gets the script whole and runs it; one that stays
        stopped is taken for ended, which the program says once in its output. Either way the
        program quits with 0 within the bound, leaving no process behind."""
        for case in ("stopped", "stopped, continued"):
            with self.subTest(case=case):
                home = self.make_home()
                child = None
                try:
                    # Every script of states the page receives asks for as many scans again, each
                    # of which sends two states; the states of one batch of scans go out in one script.
                    program = home.start(self.display, script="""
(function () {
  var asked = false;
  window.__JUCE__.backend.addEventListener("state", function () {
    if (asked) return;
    asked = true;
    setTimeout(function () {
      asked = false;
      for (var i = 0; i < 100; ++i) window.__JUCE__.backend.emitEvent("velk", {type: "scan"});
    }, 0);
  });
})();
""")
                    home.wait_for_states(1)
                    child = web_view_children(program.pid)[0]
                    family = [child] + [grandchild for grandchild, _ in child_processes(child)]

                    # With the syncs' lock held, a scan holds the program in the middle of a batch;
                    # the process stops before the batch's states are sent.
                    with open(home.sync_lock(), "a") as lock:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                        self.assertTrue(wait_for(lambda: main_thread_asleep_in(program.pid, FLOCK_CALLS)),
                                        "the program never waited for the syncs' lock")
                        os.kill(child, signal.SIGSTOP)
                        self.assertTrue(wait_for(lambda: process_state(child) == "T"))
                        sent_before = len(home.trace_lines("send "))

                    # "send n <number> ack <number> chars <length of the script>"
                    sent = lambda: [line.split() for line in home.trace_lines("send ")[sent_before:]]
                    self.assertTrue(wait_for(lambda: sum(int(words[-1]) for words in sent()) > PIPE_BYTES),
                                    "the program sent the stopped process only %s" % sent())
                    self.assertTrue(wait_for(lambda: main_thread_asleep_in(program.pid, POLL_CALLS)),
                                    "the program did not go back to its message loop")

                    stopped_reading = "the web view's process has read nothing"
                    if case == "stopped":
                        self.assertTrue(wait_for(lambda: stopped_reading in home.output()),
                                        "the program did not notice that the web view's process stopped "
                                        "reading:\n" + home.output()[-2000:])
                    else:
                        script = sent()[-1][1]
                        os.kill(child, signal.SIGCONT)
                        self.assertTrue(wait_for(lambda: [line for line in home.trace_lines("recv ")
                                                          if line.split()[3] == script]),
                                        "the page never confirmed script %s" % script)
                    self.assertIsNone(program.poll(), "the program ended")

                    program.send_signal(signal.SIGINT)
                    try:
                        self.assertEqual(program.wait(120), 0)
                    except subprocess.TimeoutExpired:
                        self.fail("the program did not quit")
                    self.assertTrue(wait_for(lambda: all(process_state(p) in (None, "Z") for p in family)),
                                    "left: %s" % [(p, process_state(p)) for p in family])
                    logged = home.output().count("WebBrowserComponent:")
                    self.assertEqual(logged, 1 if case == "stopped" else 0, home.output())
                finally:
                    if child is not None:
                        continue_process(child)
                    home.close()    # the next start must not meet this one

    def test_wrappers_waiting_for_live_are_finished_once_live_has_quit(self):
        home = self.make_home()
        stale, live = home.wrapper_waiting_for_live()
        try:
            home.start(self.display)
            first = home.wait_for_states(1)[0]
            self.assertEqual(first["status"], "Close Live to finish updating VelkReferenceNoStretch Velk. It will finish on its own.")
            self.assertFalse(first["problem"])

            # Ticks while Live runs change nothing.
            time.sleep(4.5)
            self.assertTrue(os.path.isdir(stale))
            self.assertEqual(len(home.states()), 1)
        finally:
            live.kill()
            live.wait()

        self.assertTrue(wait_for(lambda: not os.path.exists(stale)))
        second = home.wait_for_states(2)[1]
        self.assertEqual(second["status"], "Done: removed VelkReferenceNoStretch Velk. If Live is open, restart it to see the changes.")

        # Nothing waits any more: the timer has stopped, so no further state arrives.
        time.sleep(4.5)
        self.assertEqual(len(home.states()), 2)

    def test_settings_written_elsewhere_and_a_fifo_at_the_logs_place_do_not_stop_the_program(self):
        """A settings file that a script wrote (json.dumps writes a lone surrogate as \\ud800) with
        a lone surrogate and an identifier of 200 bytes beside two valid ones: the program starts
        with the valid choices, and a switch on the page is saved and keeps them. A FIFO at the
        installer log's place never holds the program: its lines are lost, the FIFO stays."""
        import stat
        home = self.make_home()
        other = "AudioUnit:Effects/aufx,Othr,Acme"
        os.makedirs(os.path.dirname(home.settings))
        with open(home.settings, "w", encoding="utf-8") as f:
            f.write(json.dumps({"automatic": True, "disabled": ["\ud800", other, "AudioUnit:Effects/" + "x" * 182,
                                                                ID["VelkReferenceNoStretch"]]}))
        log = os.path.join(home.home, "Library/Logs/Velk/Velk-app.log")
        os.makedirs(os.path.dirname(log))
        os.mkfifo(log)

        process = home.start(self.display, script=click_switch_of("VelkReference"))
        first = home.wait_for_states(1)[0]
        self.assertEqual([(p["name"], p["enabled"]) for p in first["plugins"]],
                         [("VelkReference", True), ("VelkReferenceNoStretch", False)])
        self.assertEqual(first["status"], "Done: created VelkReference Velk. If Live is open, restart it to see the changes.")

        second = home.wait_for_states(2)[1]
        self.assertEqual(second["status"], "Done: removed VelkReference Velk. If Live is open, restart it to see the changes.")
        self.assertFalse(second["problem"])
        self.assertEqual(home.read_settings(), {"automatic": True, "disabled": [other, ID["VelkReferenceNoStretch"], ID["VelkReference"]]})
        self.assertFalse(os.path.exists(home.wrapper("VelkReference")))
        self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))
        self.assertIsNone(process.poll())


if __name__ == "__main__":
    unittest.main()
