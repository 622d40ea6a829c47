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

import ctypes
import ctypes.util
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

# Programs, and the font the status line is read with (Debian: fonts-dejavu-core).
REQUIRED_TOOLS = ("Xvfb", "jackd", "jack_wait", "xdotool", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")


class Failure(AssertionError):
    pass


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XCapture:
    """Reads window pictures and geometry straight from the X server with Xlib
    (XGetImage), much faster than a screenshot program per frame."""

    def __init__(self, display):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
            [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        # Xlib's default error handler ends the process; record errors instead
        # (XGetImage fails with BadMatch on a window that is not fully on the screen).
        self.errors = []
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._handler = handler_type(lambda dpy, event: self.errors.append(1) or 0)
        self.x.XSetErrorHandler.argtypes = [handler_type]
        self.x.XSetErrorHandler(self._handler)
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure("cannot open display " + display)

    def geometry(self, wid):
        root = ctypes.c_ulong()
        x, y = ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        self.x.XSync(self.dpy, 0)
        if not self.x.XGetGeometry(self.dpy, int(wid), ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                   ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            raise Failure("no geometry for window %s" % wid)
        return x.value, y.value, w.value, h.value

    def picture(self, wid):
        _, _, w, h = self.geometry(wid)
        img = self.x.XGetImage(self.dpy, int(wid), 0, 0, w, h, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not img:
            raise Failure("XGetImage failed on window %s" % wid)
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise Failure("unexpected %d bits per pixel" % im.bits_per_pixel)
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            return Image.frombuffer("RGB", (im.width, im.height), data, "raw", "BGRX", im.bytes_per_line, 1).copy()
        finally:
            self.x.XDestroyImage(img)

    def root(self):
        return self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(*args):
    print(*args, flush=True)


def everything_required():
    """True in CI (TINDRA_REQUIRE_ALL=1 from .ci/run, or a CI variable set and not 0/false),
    where scripts/install-deps.sh provides every tool: nothing may be skipped there."""
    return any(os.environ.get(n, "") not in ("", "0", "false") for n in ("TINDRA_REQUIRE_ALL", "CI"))


def require_tools(extra=()):
    """Skips the test (CTest's skip code) when a tool is missing; in CI fails it instead."""
    missing = [t for t in REQUIRED_TOOLS + tuple(extra) if shutil.which(t) is None
               and not os.path.exists(t)]
    if missing:
        if everything_required():
            log("FAIL: missing in CI, where they are required: " + ", ".join(missing))
            sys.exit(1)
        log("SKIP: missing tools: " + ", ".join(missing) + " (scripts/install-deps.sh test installs them)")
        sys.exit(SKIP)


# Threads of a Wine process that wait in Wine's own system calls nearly all the time (the
# audio drivers' timer and mixer threads, named by Wine), best first.
WINE_IDLE_THREADS = ("winepulse_timer", "wine_dsound_mix", "wine_dsound_cap")
SYS_TGKILL_X86_64 = 234


def wine_idle_thread(pid):
    """The id of a thread of Wine process `pid` named in WINE_IDLE_THREADS, or None."""
    names = {}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.setdefault(f.read().strip(), int(tid))
    except OSError:
        return None
    for name in WINE_IDLE_THREADS:
        if name in names:
            return names[name]
    return None


def send_ctrl_c_under_wine(proc):
    """Ctrl+C for a program under Wine: SIGINT, on which Wine's handler makes a thread
    (pthread_create, which allocates) to run the console handler. Sent to the process, the
    signal lands on its main thread, which in the editor spends much of its time in
    malloc and free under Mesa's software renderer: the handler then waits for the
    allocator lock its own thread holds, and the program never ends (seen in 4 of 14 runs
    of windows_standalone_input). So it goes to one of Wine's idle threads (tgkill) when there is one; that
    is a thread of Wine's own, where its handler runs as on any other. On Windows the
    console makes that thread itself."""
    tid = wine_idle_thread(proc.pid) if os.uname().machine == "x86_64" else None
    if tid is not None:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.syscall(ctypes.c_long(SYS_TGKILL_X86_64), ctypes.c_int(proc.pid), ctypes.c_int(tid),
                        ctypes.c_int(signal.SIGINT)) == 0:
            return
    proc.send_signal(signal.SIGINT)


def end_with_ctrl_c_under_wine(proc, timeout=30.0, every=5.0):
    """Presses Ctrl+C (send_ctrl_c_under_wine) until proc ends; returns its exit code.
    Wine turns SIGINT into a console event on a thread it makes for it, and on a loaded
    machine now and then loses one: Ctrl+C is pressed again every `every` seconds, within
    `timeout` seconds in all. Fails when the program is still running after that."""
    deadline = time.monotonic() + timeout
    presses = 0
    while True:
        send_ctrl_c_under_wine(proc)
        presses += 1
        try:
            rc = proc.wait(timeout=max(0.1, min(every, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                raise Failure("the program did not end within %.0f s of Ctrl+C (pressed %d times)"
                              % (timeout, presses))
            log("still running after Ctrl+C number %d: pressing it again" % presses)
            continue
        if presses > 1:
            log("ended after Ctrl+C number %d" % presses)
        return rc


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


# -- reading the status line ----------------------------------------------------------

# Every status text the plug-in can report (it writes them; the editor only draws them).
STATUS_TEXTS = (
    "Activa monitorizacion de entrada en la pista del microfono. Volumen de escucha moderado.",
    "Grabando: bateria suma golpes; las otras partes reemplazan su capa.",
    "Capa guardada. Elige otra parte para continuar.",
    "Capacidad de grabacion superada; revisa la capa.",
    "Ultimo cambio deshecho.",
    "Capa borrada. Puedes deshacer.",
    "Graba al menos una capa antes de exportar.",
    "Exportacion completada. Importa el archivo en el DAW.",
    "No se pudo escribir el WAV en esa carpeta.",
    "No se pudo guardar el MIDI.",
    "No se completo la exportacion.",
    "Microfono a pista de audio con Tindra. Activa monitorizacion de entrada.",
    "No se pudo abrir el microfono: conectalo o permite su uso y vuelve a abrir el programa.",
    "Grabando con la deteccion en directo: la transcripcion precisa aun no esta lista.",
    "Transcribiendo la toma entera.",
    "Capa guardada con transcripcion precisa. Elige otra parte para continuar.",
    "Capa guardada con la deteccion en directo: la transcripcion precisa no estaba lista.",
    "Capa guardada con la deteccion en directo: la transcripcion precisa fallo.",
    "Transcripcion precisa activada: cada toma se transcribe entera al terminar.",
    "Transcripcion precisa desactivada: las tomas guardan la deteccion en directo.",
    "Sin memoria para la transcripcion precisa; las tomas guardan la deteccion en directo.",
    "Respuesta rapida activada: melodia, acordes y bajo responden al instante.",
    "Respuesta rapida desactivada.",
    "Siguiendo el tempo del host: 120 BPM.",
    "El host no da su tempo: el bucle sigue el tempo propio.",
    "Esperando el inicio del bucle en el host para grabar.",
    "Toma cancelada antes de empezar.",
    "Toma cancelada: el transporte del host se detuvo antes del inicio del bucle.",
    "El ciclo del host no pasa por un inicio de bucle: la toma no puede empezar ahi.",
    "Toma descartada: el host salto a otra posicion.",
    "Toma descartada: el transporte del host arranco o se detuvo.",
    "Toma descartada: el bucle cambio entre el reloj del host y el propio.",
)
STATUS_RECT = (30, 679, 940, 16)   # design units; the text starts at x 38, centred on y 687
DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def _ink(image):
    """Per-pixel coverage of the text colour over the panel behind it (the region's
    median colour), 0..1 (numpy array); the bottom row (the panel's edge) left out."""
    import numpy as np
    a = np.asarray(image.convert("RGB"), dtype=np.float64)[:-1]
    base = np.median(a.reshape(-1, 3), axis=0)
    span = np.array(TEXT, dtype=np.float64) - base
    return np.clip(((a - base) @ span) / float(span @ span), 0.0, 1.0)


_RENDERED = {}


def _rendered_text(text, size, em_px, dy, centred=False):
    """Cached _render_text."""
    key = (text, size, em_px, dy, centred)
    if key not in _RENDERED:
        _RENDERED[key] = _render_text(text, size, em_px, dy, centred)
    return _RENDERED[key]


def _render_text(text, size, em_px, dy, centred=False):
    """The text as FreeType draws DejaVu Sans (the face the editor's NanoVG uses), left
    at x 8 (or centred) and centred on row 8 + dy (or on the middle row + dy) of a region,
    drawn 4x larger and averaged down."""
    from PIL import ImageDraw, ImageFont
    import numpy as np
    k = 4
    font = ImageFont.truetype(DEJAVU_SANS, int(round(em_px * k)))
    canvas = Image.new("L", (size[0] * k, size[1] * k), 0)
    ascent, descent = font.getmetrics()
    if centred:
        width = font.getlength(text)
        left = (size[0] * k - width) / 2.0
        top = (size[1] / 2.0 + dy) * k - (ascent + descent) / 2.0
    else:
        left = 8 * k
        top = (8 + dy) * k - (ascent + descent) / 2.0
    ImageDraw.Draw(canvas).text((left, top), text, fill=255, font=font)
    return np.asarray(canvas.resize(size, Image.BOX), dtype=np.float64) / 255.0


def _match(ink, text):
    """Best normalised correlation of the drawn status with text, over small shifts and
    sizes around the editor's 9-unit font (NanoVG sizes by ascent minus descent)."""
    import numpy as np
    best = -1.0
    base_em = 9.0 * 2048.0 / (1901.0 + 483.0) * ink.shape[1] / STATUS_RECT[2]
    for em in (base_em * f for f in (0.96, 1.0, 1.04)):
        for dy in (-1.0, -0.5, 0.0, 0.5, 1.0):
            ref = _rendered_text(text, (ink.shape[1], ink.shape[0] + 1), em, dy)[:-1]
            for dx in (-2, -1, 0, 1, 2):
                shifted = np.roll(ref, dx, axis=1)
                a, b = ink - ink.mean(), shifted - shifted.mean()
                denom = np.sqrt((a * a).sum() * (b * b).sum())
                if denom > 0:
                    best = max(best, float((a * b).sum() / denom))
    return best


def caption_scores(region, texts, units=10.5, design_width=None):
    """Correlation of a button's picture (its caption centred in it, drawn at `units`
    design units) with each of texts; design_width is the region's width in design units."""
    import numpy as np
    a = np.asarray(region.convert("RGB"), dtype=np.float64)
    base = np.median(a.reshape(-1, 3), axis=0)
    span = np.array(TEXT, dtype=np.float64) - base
    ink = np.clip(((a - base) @ span) / float(span @ span), 0.0, 1.0)
    scale = ink.shape[1] / float(design_width or ink.shape[1])
    scores = {}
    for text in texts:
        best = -1.0
        for em in (units * 2048.0 / (1901.0 + 483.0) * scale * f for f in (0.96, 1.0, 1.04)):
            for dy in (-1.5, -1.0, -0.5, 0.0, 0.5):
                ref = _rendered_text(text, (ink.shape[1], ink.shape[0]), em, dy, centred=True)
                for dx in (-2, -1, 0, 1, 2):
                    shifted = np.roll(ref, dx, axis=1)
                    x, y = ink - ink.mean(), shifted - shifted.mean()
                    denom = np.sqrt((x * x).sum() * (y * y).sum())
                    if denom > 0:
                        best = max(best, float((x * y).sum() / denom))
        scores[text] = best
    return scores


def reads_caption(region, expected, texts, design_width=None):
    """True when a button's caption reads `expected` rather than any other of texts."""
    ranked = sorted(caption_scores(region, texts, design_width=design_width).items(), key=lambda kv: -kv[1])
    return ranked[0][0] == expected and ranked[0][1] > 0.6 and ranked[0][1] - ranked[1][1] > 0.02


def status_scores(region):
    """Correlation of a status-line picture with each known status text."""
    ink = _ink(region)
    return {text: _match(ink, text) for text in STATUS_TEXTS}


def reads_status(region, expected):
    """True when the status line shows exactly `expected`: the picture matches that text
    better than any other status the plug-in can report, clearly, and well on its own."""
    ranked = sorted(status_scores(region).items(), key=lambda kv: -kv[1])
    return ranked[0][0] == expected and ranked[0][1] > 0.6 and ranked[0][1] - ranked[1][1] > 0.1


def wait_status(ed, expected, what, timeout=60):
    """Waits until the editor's status line settles on exactly `expected` (the plug-in
    reports it; the editor draws what it reads); fails naming what it shows instead."""
    ed.park()
    try:
        region = ed.settled_region(STATUS_RECT, lambda img: reads_status(img, expected), timeout=timeout, what=what)
    except Failure:
        ranked = sorted(status_scores(ed.region(*STATUS_RECT)).items(), key=lambda kv: -kv[1])
        raise Failure("%s: the status line does not read %r; best matches %s" % (what, expected, ranked[:3]))
    ranked = sorted(status_scores(region).items(), key=lambda kv: -kv[1])
    log("%s: status reads %r (%.3f; next best %.3f)" % (what, expected, ranked[0][1], ranked[1][1]))
    return region


class Session:
    """Xvfb + JACK (+ optional portal) + the standalone program, stopped on close."""

    count = 0  # sessions opened by this process: each JACK server gets its own name

    def __init__(self, program, scale=None, portal=False, screen="2000x1500x24", workdir=None):
        self.program = program
        self.procs = []  # (name, Popen), stopped in reverse order
        self.tmp = tempfile.mkdtemp(prefix="tindra-ui-")
        self.workdir = workdir or os.path.join(self.tmp, "work")
        os.makedirs(self.workdir, exist_ok=True)
        self.env = dict(os.environ)
        for key in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DPF_SCALE_FACTOR"):
            self.env.pop(key, None)
        self.env["LANG"] = "C.UTF-8"
        self.env.pop("LC_ALL", None)
        self.env["NO_AT_BRIDGE"] = "1"
        self.env["GSETTINGS_BACKEND"] = "memory"
        self.env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        self.env["JACK_NO_AUDIO_RESERVATION"] = "1"
        Session.count += 1
        self.env["JACK_DEFAULT_SERVER"] = "tindra-ui-%d-%d" % (os.getpid(), Session.count)
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["HOME"] = os.path.join(self.tmp, "home")
        os.makedirs(self.env["HOME"])
        self.scale = scale
        self.capture = None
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
        if self.capture is not None:
            self.capture.close()
            self.capture = None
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
        self.capture = XCapture(self.env["DISPLAY"])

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
        # No window manager places it: keep all of it on the screen.
        self.xdotool("windowmove", "--sync", wid, 0, 0)
        # The first frames: the window is mapped, drawn, and has read the plug-in's info.
        wait_for(lambda: editor.frame_complete(), 60, "the first frame")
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
        """The whole screen (the editor and any dialog over it)."""
        return self.capture.picture(self.capture.root())


class Editor:
    """The editor window: geometry, design-unit input, screenshots of its area."""

    def __init__(self, session, wid, proc):
        self.s = session
        self.wid = wid
        self.proc = proc

    def geometry(self):
        """Position on the screen and size in pixels (the editor is a top-level window
        and there is no window manager, so its position is relative to the root)."""
        return self.s.capture.geometry(self.wid)

    def size(self):
        return self.geometry()[2:]

    def resize(self, width, height):
        """Resizes the window (there is no window manager: X applies it as asked) and
        moves it to the screen's corner so that all of it stays visible."""
        self.s.xdotool("windowmove", "--sync", self.wid, 0, 0)
        self.s.xdotool("windowsize", "--sync", self.wid, width, height)
        wait_for(lambda: self.size() == (width, height), 20, "the window to take %dx%d" % (width, height))
        wait_for(self.frame_complete, 20, "a frame at %dx%d" % (width, height))

    def frame_complete(self):
        """A frame fills the whole window: background in two opposite corners."""
        image = self.shot()
        return self.pixel_near((995, 705), BACKGROUND, 6, image) and self.pixel_near((5, 5), BACKGROUND, 6, image)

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

    # The key selector serves as a marker: its edge turns light while hovered.
    MARKER = (740, 156)
    MARKER_EDGE = (740, 139.5)
    HOVER_EDGE = (124, 155, 159)

    def sync(self, timeout=30):
        """Returns once the editor has handled every input sent so far and drawn the
        result: X events reach it in order, so once it draws the marker button hovered
        and then plain again, every earlier event is in the picture. Ends with the
        pointer parked on the background."""
        self.move(*self.MARKER)
        wait_for(lambda: self.pixel_near(self.MARKER_EDGE, self.HOVER_EDGE, 16), timeout, "the marker hovered")
        self.park()
        wait_for(lambda: not self.pixel_near(self.MARKER_EDGE, self.HOVER_EDGE, 40), timeout,
                 "the marker plain again")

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
        """The window's picture, in pixels."""
        self.alive()
        return self.s.capture.picture(self.wid)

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

    def count_blend(self, rect, colour, base, min_alpha=0.6, tolerance=14, image=None):
        """Pixels of a design rectangle that are colour laid over base with at least
        min_alpha coverage: how anti-aliased text or thin shapes of a colour show."""
        part = self.region(*rect, image=image)
        span = [c - b for c, b in zip(colour, base)]
        norm = sum(d * d for d in span)
        count = 0
        for p in part.getdata():
            alpha = sum((p[i] - base[i]) * span[i] for i in range(3)) / norm
            if alpha < min_alpha:
                continue
            if max(abs(p[i] - (base[i] + alpha * span[i])) for i in range(3)) <= tolerance:
                count += 1
        return count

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


# -- recording takes through the editor ----------------------------------------------

PART_CENTRES = ((148, 108), (382, 108), (616, 108), (850, 108))
RECORD_DOT = (49, 607)
BARS_BUTTON = (623, 607)


def lane_note_pixels(ed, lane, image=None):
    """Pixels of notes drawn in a lane's time window: exactly the lane colour (the
    caption, grid and cursor have other colours)."""
    top = 241 + 43 * lane
    return ed.count_colour((181, top + 11, 663, 17), LANE_COLOURS[lane], 6, image)


def record_take(ed, voice, part, mode, timeout=90):
    """Selects a part, lets the voice player sing `mode`, records one take with
    "GRABAR CAPA" and waits until the plug-in has ended it and the editor shows notes
    in that part's lane. Returns the number of note pixels in the lane."""
    ed.click(*PART_CENTRES[part])
    ed.sync()
    check(ed.pixel_near((PART_CENTRES[part][0] - 99, 108), MINT, 24), "part %d not lit" % part)
    voice.play(mode)
    before = lane_note_pixels(ed, part)
    ed.click(138, 607)
    ed.park()
    wait_for(lambda: ed.pixel_near(RECORD_DOT, MINT, 24), 30, "the record button lit for part %d" % part)
    shown = wait_for(lambda: (lambda im: lane_note_pixels(ed, part, im)
                              if not ed.pixel_near(RECORD_DOT, MINT, 40, im, radius=0)
                              and lane_note_pixels(ed, part, im) > max(before, 40) else 0)(ed.shot()),
                     timeout, "notes of the %s take in lane %d" % (mode, part), interval=0.2)
    voice.play("silence")
    log("take %s: %d note pixels in lane %d" % (mode, shown, part))
    return shown
