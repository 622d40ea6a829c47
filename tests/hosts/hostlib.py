"""Helpers shared by the host tests (Ardour, LV2 tools).

Every program a test starts runs in a process group of its own; when it overruns its
time limit the group is killed by that program's own process id, and after a normal
exit any process it left in its group is ended the same way. Nothing is ever stopped
by name.
"""
import base64
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

SKIP = 77  # CTest SKIP_RETURN_CODE


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(message, flush=True)


def main(body):
    """Runs body(); prints the verdict; returns the process exit code."""
    started = time.monotonic()
    try:
        body()
    except Failure as e:
        log("FAIL: %s" % e)
        return 1
    log("PASS (%.1f s)" % (time.monotonic() - started))
    return 0


def _end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(cmd, timeout, env=None, cwd=None):
    """Runs cmd; returns (exit code or None on timeout, combined output, seconds)."""
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        _end_group(proc.pid)
        out, _ = proc.communicate()
        code = None
    # Anything the program left running in its group (its group id is its own pid).
    _end_group(proc.pid)
    return code, out.decode("utf-8", "replace"), time.monotonic() - started


def everything_required():
    """True in CI (TINDRA_REQUIRE_ALL=1 from .ci/run, or a CI variable set and not 0/false),
    where scripts/install-deps.sh provides every tool: nothing may be skipped there."""
    def set_and_not_false(name):
        return os.environ.get(name, "") not in ("", "0", "false")
    return set_and_not_false("TINDRA_REQUIRE_ALL") or set_and_not_false("CI")


def skip_or_fail(reason):
    """Ends the test as skipped (CTest's skip code) on a developer's machine; fails it in CI."""
    if everything_required():
        raise Failure("missing in CI, where it is required: %s" % reason)
    log("SKIP: %s (scripts/install-deps.sh test installs it)" % reason)
    sys.exit(SKIP)


def require_programs(*names):
    missing = [n for n in names if shutil.which(n) is None and not os.path.exists(n)]
    if missing:
        skip_or_fail("not installed: %s" % ", ".join(missing))


def fresh_dir(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


# ----------------------------------------------------------------------------- WAV
def read_wav(path):
    """Returns (rate, channels, frames as a list of per-channel lists) for PCM 16/24/32
    or float 32 RIFF files, including WAVE_FORMAT_EXTENSIBLE."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", "%s is not a RIFF/WAVE file" % path)
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    check(fmt is not None and pcm is not None, "%s lacks fmt or data" % path)
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE and len(fmt) >= 26:
        tag = struct.unpack("<H", fmt[24:26])[0]
    frames = len(pcm) // align
    count = frames * channels
    if tag == 3 and bits == 32:
        values = struct.unpack("<%df" % count, pcm[:count * 4])
    elif tag == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % count, pcm[:count * 2])]
    elif tag == 1 and bits == 32:
        values = [v / 2147483648.0 for v in struct.unpack("<%di" % count, pcm[:count * 4])]
    elif tag == 1 and bits == 24:
        values = [int.from_bytes(pcm[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, count * 3, 3)]
    else:
        raise Failure("%s: unsupported WAV format tag %d, %d bits" % (path, tag, bits))
    return rate, channels, [list(values[c::channels]) for c in range(channels)]


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0


def tone_amplitude(x, rate, freq):
    """Amplitude of the component at freq (a single-bin DFT over all of x)."""
    w = 2.0 * math.pi * freq / rate
    re = sum(v * math.cos(w * i) for i, v in enumerate(x))
    im = sum(v * math.sin(w * i) for i, v in enumerate(x))
    return 2.0 * math.hypot(re, im) / len(x)


def loudest_window(x, rate, seconds):
    """Start index of the window of the given length with the highest energy."""
    n = int(seconds * rate)
    step = max(1, n // 8)
    best, best_start = -1.0, 0
    for start in range(0, max(1, len(x) - n), step):
        e = sum(v * v for v in x[start:start + n])
        if e > best:
            best, best_start = e, start
    return best_start


def envelope(x, rate, window_seconds=0.01):
    n = int(window_seconds * rate)
    return [rms(x[i:i + n]) for i in range(0, len(x) - n + 1, n)]


# ---------------------------------------------------------------- plug-in states
def parse_dpf_state(raw):
    """Keys and values of a state written by DPF's VST3 wrapper: NUL-separated pairs
    between its begin/end markers, ended by a 0xFE byte. Returns (states, parameters)."""
    end = raw.find(b"\xfe")
    check(end >= 0, "DPF state without its terminator")
    tokens = raw[:end].split(b"\0")
    states, params, section = {}, {}, None
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t == b"__dpf_state_begin__":
            section = states
        elif t == b"__dpf_parameters_begin__":
            section = params
        elif t in (b"__dpf_state_end__", b"__dpf_parameters_end__"):
            section = None
        elif section is not None and i + 1 < len(tokens):
            section[t.decode()] = tokens[i + 1].decode()
            i += 1
        i += 1
    return states, params


def vst3_component_state(chunk_b64):
    """The component state inside Ardour's VST3 <chunk>, a VST3 preset container:
    'VST3', version, class id as 32 hex characters, offset of the chunk list; the list
    is 'List', a count and entries (id, offset, size). Returns (class id, bytes)."""
    raw = base64.b64decode(chunk_b64)
    check(raw[:4] == b"VST3", "chunk is not a VST3 preset container")
    class_id = raw[8:40].decode("ascii")
    list_at = struct.unpack("<q", raw[40:48])[0]
    check(raw[list_at:list_at + 4] == b"List", "chunk list missing")
    count = struct.unpack("<i", raw[list_at + 4:list_at + 8])[0]
    at = list_at + 8
    for _ in range(count):
        cid = raw[at:at + 4]
        offset, size = struct.unpack("<qq", raw[at + 4:at + 20])
        if cid == b"Comp":
            return class_id, raw[offset:offset + size]
        at += 20
    raise Failure("chunk has no component state")


def vst3_chunk_with_component(chunk_b64, component):
    """Ardour's VST3 <chunk> (a preset container holding only the component state) with
    `component` as its component state, base64 as the session file keeps it."""
    raw = base64.b64decode(chunk_b64)
    check(raw[:4] == b"VST3", "chunk is not a VST3 preset container")
    list_at = struct.unpack("<q", raw[40:48])[0]
    check(struct.unpack("<i", raw[list_at + 4:list_at + 8])[0] == 1, "chunk holds more than the component state")
    body = raw[:40] + struct.pack("<q", 48 + len(component)) + component
    body += b"List" + struct.pack("<i", 1) + b"Comp" + struct.pack("<qq", 48, len(component))
    return base64.b64encode(body).decode("ascii")


def dpf_state_with(raw, key, value):
    """DPF's state bytes with the state `key` holding `value` instead."""
    marker = b"\0" + key.encode() + b"\0"
    at = raw.find(marker)
    check(at >= 0, "state %s not found" % key)
    start = at + len(marker)
    end = raw.index(b"\0", start)
    return raw[:start] + value.encode() + raw[end:]


def write_snapshot_with_pattern(session_file, snapshot_file, pattern):
    """A copy of a session file whose VST3 plug-in state holds `pattern`."""
    tree = ET.parse(session_file)
    proc = None
    for route in tree.getroot().iter("Route"):
        if route.get("name") == "Voice":
            for p in route.iter("Processor"):
                if p.get("type") == "vst3" and p.get("name") == "Brelwick Tindra":
                    proc = p
    check(proc is not None, "no plug-in in %s" % session_file)
    chunk = proc.find(".//chunk")
    _, raw = vst3_component_state(chunk.text.strip())
    chunk.text = vst3_chunk_with_component(chunk.text.strip(), dpf_state_with(raw, "pattern", pattern))
    tree.write(snapshot_file, encoding="UTF-8", xml_declaration=True)


def session_range_start(session_file, rate=48000):
    """The sample at which the session range (what ardour7-export renders) begins. Ardour 7
    writes audio times as "a" and superclock ticks (282240000 a second)."""
    for loc in ET.parse(session_file).getroot().iter("Location"):
        if "IsSessionRange" in (loc.get("flags") or ""):
            start = loc.get("start")
            if start.startswith("a"):
                return int(start[1:]) * rate // 282240000
            return int(start)
    raise Failure("%s has no session range" % session_file)


def onset_near(samples, expected, rate, window_seconds=0.25, quiet_seconds=0.05, floor=1e-6):
    """The first sample within window_seconds of `expected` (a sample index) that rises above
    `floor` after at least quiet_seconds below it: where a sound starts in a render whose
    silence is exact. None when there is none."""
    window, quiet = int(window_seconds * rate), int(quiet_seconds * rate)
    below = 0
    for i in range(max(0, expected - window - quiet), min(len(samples), expected + window)):
        if abs(samples[i]) > floor:
            if below >= quiet and i >= expected - window:
                return i
            below = 0
        else:
            below += 1
    return None


def dpf_class_id_hex(unique_id="BwTd"):
    """The class id DPF gives the plug-in: the 32-bit words "DPF ", "clas", the unique
    id and 0, stored in little-endian byte order on this platform, as hex."""
    def word(s):
        return struct.pack("<I", int.from_bytes(s.encode("ascii"), "big"))
    return (word("DPF ") + word("clas") + word(unique_id) + b"\0\0\0\0").hex().upper()


def parse_pattern(text):
    """Independent reading of a "pattern" text: loop line, then the header (tempo,
    beats per bar, beat unit, count) and seven fields per note."""
    check("\n" in text, "pattern text without a loop line: %r" % text)
    loop_line, rest = text.split("\n", 1)
    tokens = rest.split()
    check(len(tokens) >= 4, "pattern header missing: %r" % text)
    tempo, bpb, unit, count = float(tokens[0]), int(tokens[1]), int(tokens[2]), int(tokens[3])
    check(len(tokens) >= 4 + 7 * count, "pattern has fewer notes than its header says: %r" % text)
    notes = []
    for k in range(count):
        f = tokens[4 + 7 * k:11 + 7 * k]
        notes.append({"start": float(f[0]), "length": float(f[1]), "pitch": int(f[2]), "velocity": int(f[3]),
                      "channel": int(f[4])})
    return {"loop": loop_line, "tempo": tempo, "beats_per_bar": bpb, "beat_unit": unit, "notes": notes}


# ----------------------------------------------------------------------- Ardour
ARDOUR_LUA = "ardour7-lua"
ARDOUR_EXPORT = "ardour7-export"
ARDOUR_LIB = "/usr/lib/ardour7"
VST3_SCANNER = ARDOUR_LIB + "/ardour-vst3-scanner"
SESSION_LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ardour", "session.lua")


def ardour_env(scratch, vst3_dir=None, lv2_dir=None):
    """An environment that keeps Ardour's configuration and caches inside scratch and
    shows it only the plug-in under test."""
    env = dict(os.environ)
    env["HOME"] = os.path.join(scratch, "home")
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_CACHE_HOME", None)
    os.makedirs(env["HOME"], exist_ok=True)
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty, exist_ok=True)
    env["VST3_PATH"] = vst3_dir or empty
    env["LV2_PATH"] = lv2_dir or empty
    return env


def install_bundle(bundle, into):
    """Copies a bundle into `into` with its files dated a few seconds back (Ardour's
    VST3 scanner treats a bundle changed within the current second as being updated)."""
    os.makedirs(into, exist_ok=True)
    target = os.path.join(into, os.path.basename(bundle.rstrip("/")))
    shutil.copytree(bundle, target)
    past = time.time() - 10
    for root, dirs, files in os.walk(target):
        for name in dirs + files + ["."]:
            os.utime(os.path.join(root, name), (past, past))
    return target


def run_ardour_lua(script, args, env, timeout=240, remake=None):
    """Runs a Lua script in ardour7-lua; returns run()'s (code, output, seconds). One retry
    when Ardour dies of a signal (its headless tools now and then crash on a loaded machine
    inside Ardour itself: under valgrind the same steps with our plug-in show no memory
    error). `remake`: a session folder the script makes anew, removed before the retry."""
    for attempt in (1, 2):
        code, out, secs = run([ARDOUR_LUA, script] + args, timeout, env=env)
        if code is None or code >= 0 or attempt == 2:
            break
        log("ardour7-lua %s %s died of signal %d after %.1f s; once more:\n%s"
            % (os.path.basename(script), args[0], -code, secs, out[-2000:]))
        if remake and os.path.isdir(remake):
            shutil.rmtree(remake)
    return code, out, secs


def run_session_lua(args, env, timeout=240):
    """Runs session.lua in ardour7-lua (see run_ardour_lua). A "record" run makes its session
    anew, so a half-made one is removed before a retry."""
    code, out, secs = run_ardour_lua(SESSION_LUA, args, env, timeout, remake=args[1] if args[0] == "record" else None)
    results = {}
    for line in out.splitlines():
        m = re.match(r"RESULT (\S+) (.*)$", line)
        if m:
            results[m.group(1)] = m.group(2).strip()
    log("ardour7-lua %s: exit %s in %.1f s, %s" % (args[0], code, secs, results))
    check(code is not None, "ardour7-lua %s timed out after %d s\n%s" % (args[0], timeout, out[-3000:]))
    check("error" not in results, "session script failed: %s\n%s" % (results.get("error"), out[-3000:]))
    check(code == 0 and "saved" in results, "ardour7-lua %s ended with %s\n%s" % (args[0], code, out[-3000:]))
    return results


def check_take_start(results, prefix=""):
    """The sync session's take began at the loop start, song quarter 16. The polls bracket
    it on the transport's clock; the plug-in reports the take at the end of the cycle that
    holds the start, and a poll can read that before Ardour moves its transport on, so the
    bracket's end may be that cycle's first sample: one cycle is allowed after it, never
    more, and nothing before the last poll that saw no take."""
    after, by = float(results["take_start_after_quarter"]), float(results["take_start_by_quarter"])
    cycle = float(results.get("cycle_quarters", "nan"))
    log("%stake: armed at song quarter %s, began between quarters %.3f and %.3f (one cycle %.4f quarters)"
        % (prefix, results.get("armed_at_quarter"), after, by, cycle))
    check(0.0 < cycle < 0.25, "no cycle length from the session: %r" % results.get("cycle_quarters"))
    check(after <= 16.0 <= by + cycle + 1e-9, "the take did not begin at the loop start, quarter 16 (%.3f .. %.3f)"
          % (after, by))


def check_take_length(results, loop_seconds):
    """The take of session.lua's "record" mode lasted one loop (one bar at 120 BPM) by
    the plug-in's own recording output, so the loop settings reached the plug-in (its
    defaults, 4 bars at 96 BPM, give 10 s; either setting alone 2.5 s or 8 s)."""
    seconds = float(results.get("take_samples", "nan")) / 48000.0
    log("take: %.3f s by the plug-in's recording output" % seconds)
    check(abs(seconds - loop_seconds) < 0.1, "the take lasted %.3f s, expected %.1f s (1 bar at 120 BPM)"
          % (seconds, loop_seconds))


def export_session(session_dir, snapshot, out_wav, env, timeout=120):
    """Renders a session snapshot with ardour7-export; one retry after a crash or hang."""
    for attempt in (1, 2):
        if os.path.exists(out_wav):
            os.remove(out_wav)
        code, out, secs = run([ARDOUR_EXPORT, "-b", "float", "-o", out_wav, session_dir, snapshot], timeout, env=env)
        log("ardour7-export %s (attempt %d): exit %s in %.1f s" % (snapshot, attempt, code, secs))
        if code == 0 and os.path.exists(out_wav) and os.path.getsize(out_wav) > 44:
            return
        log(out[-2000:])
    raise Failure("ardour7-export of %s failed twice" % snapshot)


def session_processor(session_file, ptype):
    """The <Processor> of our plug-in on the track "Voice" in a saved session."""
    root = ET.parse(session_file).getroot()
    for route in root.iter("Route"):
        if route.get("name") != "Voice":
            continue
        for proc in route.iter("Processor"):
            if proc.get("type") == ptype and proc.get("name") == "Brelwick Tindra":
                return proc
    raise Failure("%s: no %s processor 'Brelwick Tindra' on track Voice" % (session_file, ptype))


def check_synth_pitch(samples, rate, note_hz, input_hz, label):
    """The loudest half second sounds note_hz (the synthesizer's snapped note) and not
    input_hz (the signal the plug-in heard)."""
    start = loudest_window(samples, rate, 0.5)
    window = samples[start:start + int(0.5 * rate)]
    at_note = tone_amplitude(window, rate, note_hz)
    at_input = tone_amplitude(window, rate, input_hz)
    log("%s: loudest window at %.2f s, %.1f Hz amplitude %.5f, %.1f Hz amplitude %.5f"
        % (label, start / rate, note_hz, at_note, input_hz, at_input))
    check(at_note > 0.002, "%s: no synthesizer note at %.1f Hz (%.5f)" % (label, note_hz, at_note))
    check(at_note > 3.0 * at_input, "%s: %.1f Hz (%.5f) does not dominate %.1f Hz (%.5f)"
          % (label, note_hz, at_note, input_hz, at_input))
