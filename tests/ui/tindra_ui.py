"""Drives the Brelwick Tindra standalone program in a real X window for the editor tests.

Everything runs on private instances: an Xvfb display chosen by Xvfb itself
(-displayfd), a JACK server with the dummy backend under its own server name, and,
for the save dialogs, a private D-Bus session bus with the desktop portal and its GTK
backend. Each helper process is started by this module and stopped by its own process
id when the `Session` closes; nothing is killed by name.

Positions are given in the editor's design units (1000 x 710) and mapped to the
window's current pixel size, the same mapping the editor uses for its input.
Waiting is done by polling with generous time limits, never by long fixed sleeps.
"""

import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops

DESIGN_W = 1000.0
DESIGN_H = 710.0
WINDOW_TITLE = "Brelwick Tindra"
SKIP = 77  # CTest's skip code (SKIP_RETURN_CODE)

# Colours of the editor, (r, g, b).
BACKGROUND = (8, 12, 19)
MINT = (114, 231, 188)
LAVENDER = (177, 154, 250)
BASS_BLUE = (114, 174, 247)
DRUM_ORANGE = (255, 174, 111)
LANE_COLOURS = (MINT, LAVENDER, BASS_BLUE, DRUM_ORANGE)
METER_TRACK = (34, 46, 62)
LANE_BODY = (12, 21, 33)
TEXT = (234, 238, 245)

REQUIRED_TOOLS = ("Xvfb", "jackd", "xdotool", "import")


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(*args):
    print(*args, flush=True)


def require_tools(extra=()):
    missing = [t for t in REQUIRED_TOOLS + tuple(extra) if shutil.which(t) is None
               and not os.path.exists(t)]
    if missing:
        log("SKIP: missing tools: " + ", ".join(missing) + " (scripts/install-deps.sh test installs them)")
        sys.exit(SKIP)


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def colour_distance(a, b):
    return max(abs(int(a[i]) - int(b[i])) for i in range(3))


def count_different(a, b, threshold=24):
    """Pixels of two same-sized images whose channels differ by more than threshold."""
    diff = ImageChops.difference(a, b).convert("L")
    return sum(diff.point(lambda v: 255 if v > threshold else 0).histogram()[255:])


def same_image(a, b):
    return a.size == b.size and count_different(a, b) <= 2


def differs(a, b):
    return a.size != b.size or count_different(a, b) > 20


class Session:
    """Xvfb + JACK (+ optional portal) + the standalone program, stopped on close."""

    def __init__(self, program, scale=None, portal=False, screen="2000x1500x24", workdir=None):
        self.program = program
        self.procs = []  # (name, Popen), stopped in reverse order
        self.tmp = tempfile.mkdtemp(prefix="tindra-ui-")
        self.workdir = workdir or os.path.join(self.tmp, "work")
        os.makedirs(self.workdir, exist_ok=True)
        self.env = dict(os.environ)
        for key in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DPF_SCALE_FACTOR"):
            self.env.pop(key, None)
        self.env["NO_AT_BRIDGE"] = "1"
        self.env["GSETTINGS_BACKEND"] = "memory"
        self.env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        self.env["JACK_NO_AUDIO_RESERVATION"] = "1"
        self.env["JACK_DEFAULT_SERVER"] = "tindra-ui-%d" % os.getpid()
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["HOME"] = os.path.join(self.tmp, "home")
        os.makedirs(self.env["HOME"])
        self.scale = scale
        self.portal = portal
        self.screen = screen
        self.editor = None

    # -- process handling ---------------------------------------------------------

    def start(self, name, argv, env=None, cwd=None, stdin=None, stdout=None):
        logpath = os.path.join(self.tmp, name + ".log")
        out = stdout if stdout is not None else open(logpath, "wb")
        p = subprocess.Popen(argv, env=env or self.env, cwd=cwd or self.tmp, stdin=stdin,
                             stdout=out, stderr=subprocess.STDOUT if stdout is None else open(logpath, "wb"),
                             start_new_session=True)
        self.procs.append((name, p))
        return p

    def stop(self, proc, timeout=10):
        """Stops one process this session started, by its own process id."""
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout)
        self.procs = [(n, p) for (n, p) in self.procs if p is not proc]

    def close(self):
        for _, p in reversed(list(self.procs)):
            self.stop(p)
        self.procs = []
        if os.environ.get("TINDRA_UI_KEEP_TMP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)

    def log_tail(self, name, lines=30):
        path = os.path.join(self.tmp, name + ".log")
        try:
            with open(path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def __enter__(self):
        try:
            self.open()
        except BaseException:
            self.dump_logs()
            self.close()
            raise
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            self.dump_logs()
        self.close()
        return False

    def dump_logs(self):
        for name in ("xvfb", "jackd", "dbus", "portal-gtk", "portal", "tindra", "voice"):
            tail = self.log_tail(name)
            if tail:
                log("---- %s log (tail) ----\n%s" % (name, tail))

    # -- the pieces ---------------------------------------------------------------

    def open(self):
        self.start_display()
        self.start_jack()
        if self.portal:
            self.start_portal()
        self.editor = self.start_editor()

    def start_display(self):
        read_fd, write_fd = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen,
                              "-nolisten", "tcp", "-noreset"],
                             pass_fds=(write_fd,), stdout=open(os.path.join(self.tmp, "xvfb.log"), "wb"),
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(("xvfb", p))
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or p.poll() is not None:
                raise Failure("Xvfb did not report its display")
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        log("display", self.env["DISPLAY"])

    def start_jack(self):
        self.start("jackd", ["jackd", "-n", self.env["JACK_DEFAULT_SERVER"], "--no-realtime",
                             "-d", "dummy", "-r", "48000", "-p", "256"])
        wait_for(lambda: subprocess.run(["jack_wait", "-c"], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL).stdout.strip() == b"running",
                 30, "the JACK server")

    def start_portal(self):
        conf = os.path.join(self.tmp, "session.conf")
        address = "unix:path=" + os.path.join(self.tmp, "bus")
        # A private session bus with no service directories: nothing is started by
        # activation, so every process on it is one this session started itself.
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % address)
        self.start("dbus", ["dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + conf])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        wait_for(lambda: self.bus_has("org.freedesktop.DBus"), 30, "the session bus")
        self.start("portal-gtk", ["/usr/libexec/xdg-desktop-portal-gtk"])
        wait_for(lambda: self.bus_has("org.freedesktop.impl.portal.desktop.gtk"), 30, "the GTK portal backend")
        self.start("portal", ["/usr/libexec/xdg-desktop-portal"])
        wait_for(lambda: self.bus_has("org.freedesktop.portal.Desktop"), 30, "the desktop portal")

    def bus_has(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.returncode == 0 and b"boolean true" in r.stdout

    def start_editor(self):
        env = dict(self.env)
        if self.scale is not None:
            env["DPF_SCALE_FACTOR"] = str(self.scale)
        proc = self.start("tindra", [self.program], env=env, cwd=self.workdir)
        wid = wait_for(lambda: self.find_window(WINDOW_TITLE, proc), 60, "the editor window")
        editor = Editor(self, wid, proc)
        # The first frames: the window is mapped, drawn, and has read the plug-in's info.
        wait_for(lambda: editor.pixel_near((5, 5), BACKGROUND, 6), 60, "the first frame")
        return editor

    def find_window(self, title, proc=None):
        if proc is not None and proc.poll() is not None:
            raise Failure("the program exited early with code %s:\n%s" % (proc.returncode, self.log_tail("tindra")))
        r = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title, check=False)
        ids = r.split()
        return ids[-1] if ids else None

    # -- X tools ------------------------------------------------------------------

    def xdotool(self, *args, check=True):
        r = subprocess.run(("xdotool",) + tuple(str(a) for a in args), env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and r.returncode != 0:
            raise Failure("xdotool %s failed: %s" % (" ".join(map(str, args)), r.stderr.decode()))
        return r.stdout.decode()

    def screenshot(self):
        r = subprocess.run(["import", "-silent", "-window", "root", "png:-"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise Failure("import failed: " + r.stderr.decode())
        return Image.open(io.BytesIO(r.stdout)).convert("RGB")


class Editor:
    """The editor window: geometry, design-unit input, screenshots of its area."""

    def __init__(self, session, wid, proc):
        self.s = session
        self.wid = wid
        self.proc = proc

    def geometry(self):
        out = self.s.xdotool("getwindowgeometry", "--shell", self.wid)
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def size(self):
        return self.geometry()[2:]

    def resize(self, width, height):
        self.s.xdotool("windowsize", "--sync", self.wid, width, height)
        wait_for(lambda: self.size() == (width, height), 20, "the window to take %dx%d" % (width, height))

    def to_pixel(self, x, y):
        _, _, w, h = self.geometry()
        return x * w / DESIGN_W, y * h / DESIGN_H

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure("the program exited with code %s:\n%s" % (self.proc.returncode, self.s.log_tail("tindra")))

    # -- input --------------------------------------------------------------------

    def move(self, x, y):
        self.alive()
        px, py = self.to_pixel(x, y)
        wx, wy, _, _ = self.geometry()
        self.s.xdotool("mousemove", "--sync", int(round(wx + px)), int(round(wy + py)))

    def park(self):
        """Moves the pointer onto the background, where nothing is hovered."""
        self.move(5, 5)

    def click(self, x, y, button=1, repeat=1):
        self.move(x, y)
        self.s.xdotool("click", "--repeat", repeat, "--delay", 15, button)

    def scroll(self, x, y, steps):
        """Wheel steps over (x, y): positive up, negative down."""
        self.click(x, y, 4 if steps > 0 else 5, abs(steps))

    def drag(self, x, y0, y1):
        self.move(x, y0)
        self.s.xdotool("mousedown", 1)
        self.move(x, (y0 + y1) / 2.0)
        self.move(x, y1)
        self.s.xdotool("mouseup", 1)

    # -- pictures -----------------------------------------------------------------

    def shot(self):
        """The window's area of the screen, in pixels."""
        self.alive()
        wx, wy, w, h = self.geometry()
        return self.s.screenshot().crop((wx, wy, wx + w, wy + h))

    def region(self, x, y, w, h, image=None):
        """A design-space rectangle of the window (a fresh screenshot unless given)."""
        image = image or self.shot()
        sx = image.size[0] / DESIGN_W
        sy = image.size[1] / DESIGN_H
        return image.crop((int(x * sx), int(y * sy), int((x + w) * sx + 0.5), int((y + h) * sy + 0.5)))

    def pixel(self, point, image=None):
        image = image or self.shot()
        px = int(point[0] * image.size[0] / DESIGN_W)
        py = int(point[1] * image.size[1] / DESIGN_H)
        return image.getpixel((px, py))

    def pixel_near(self, point, colour, tolerance, image=None, radius=1):
        """True when some pixel within radius of the design point is within tolerance of colour."""
        image = image or self.shot()
        px = int(point[0] * image.size[0] / DESIGN_W)
        py = int(point[1] * image.size[1] / DESIGN_H)
        for dx in range(-radius, radius + 1):
            for dy in range(-radius, radius + 1):
                q = (min(max(px + dx, 0), image.size[0] - 1), min(max(py + dy, 0), image.size[1] - 1))
                if colour_distance(image.getpixel(q), colour) <= tolerance:
                    return True
        return False

    def count_colour(self, rect, colour, tolerance, image=None):
        """Pixels of a design rectangle within tolerance of colour."""
        part = self.region(*rect, image=image)
        r, g, b = part.split()
        mask = None
        for band, c in zip((r, g, b), colour):
            m = band.point(lambda v, c=c: 255 if abs(v - c) <= tolerance else 0)
            mask = m if mask is None else ImageChops.multiply(mask, m)
        return mask.histogram()[255]

    def settled_region(self, rect, predicate=lambda img: True, timeout=20, what="the region to settle"):
        """A region once two screenshots in a row agree and predicate holds."""
        previous = [None]

        def probe():
            current = self.region(*rect)
            ok = previous[0] is not None and same_image(previous[0], current) and predicate(current)
            previous[0] = current
            return current if ok else None

        return wait_for(probe, timeout, what, interval=0.1)


class VoicePlayer:
    """The generated voice (voice_player.py) feeding the standalone's inputs through JACK."""

    def __init__(self, session, script):
        self.s = session
        self.proc = session.start("voice", ["/usr/bin/python3", script], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        line = wait_for(self._read_ready, 60, "the voice player")
        check(line.startswith("ready"), "voice player: " + line)

    def _read_ready(self):
        if self.proc.poll() is not None:
            raise Failure("voice player exited:\n" + self.s.log_tail("voice"))
        return self.proc.stdout.readline().decode().strip()

    def play(self, mode):
        self.proc.stdin.write((mode + "\n").encode())
        self.proc.stdin.flush()
        ack = self.proc.stdout.readline().decode().strip()
        check(ack == "playing " + mode, "voice player answered %r to %r" % (ack, mode))

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.s.stop(self.proc)


def program_path(argv):
    if len(argv) < 2:
        log("usage: %s <path to the BrelwickTindra standalone program> [options]" % argv[0])
        sys.exit(2)
    path = os.path.abspath(argv[1])
    if not os.access(path, os.X_OK):
        raise Failure("no program at " + path)
    return path


def run(main):
    """Runs a test's main(argv) and turns its outcome into an exit code for CTest."""
    try:
        main(sys.argv)
    except Failure as e:
        log("FAILED: %s" % e)
        sys.exit(1)
    log("PASSED")
    sys.exit(0)
