#!/usr/bin/env python3
"""Brelwick Tindra's LV2 bundle read and run by programs nobody here wrote.

1. lilv (lv2ls, lv2info) finds the plug-in and lists its ports: 2 audio inputs,
   2 audio outputs, and one control port per parameter of the table in
   plugin/ParameterTable.hpp, in its order, with its symbol, name, range, default and
   integer property (24 inputs, 5 outputs: host_sync and precise, added later, follow the
   outputs).
   DPF publishes the bypass parameter as the LV2 "enabled" port (inverted, default 1).
   Against the description of the build before host sync (tests/hosts/saved/
   lv2_0.1.2.ttl, read by sordi like the bundle's): every port keeps its index, symbol,
   types and range, new ports only come after the old ones, and the atom input only
   gains the time:Position type it supports (the song's position for host sync).
2. Serd's own reader (sordi) finds in the bundle's Turtle one doap:license of the plug-in,
   the SPDX identifier of the licence named in the repository's LICENSE file.
3. The LV2 validator (lv2_validate, when installed) finds no error other than DPF's
   use of the MOD vocabulary, which the installed LV2 vocabularies do not define.
4. Ardour 7 runs the bundle on an audio track: a take of the dummy backend's 396.9 Hz
   input is stored in the plug-in's LV2 state with G4 notes, and ardour7-export renders
   the recording through the plug-in: the output is as long as the recording and
   sounds the synthesizer's G4 (392 Hz) rather than the input (monitor is 0).
5. An Ardour session saved with the LV2 build before host sync (tests/hosts/saved/
   ardour_lv2) reloads: host sync off, its values and pattern, and with Ardour's
   transport rolling at 120 BPM its loop keeps the session's own 110 BPM.
6. "Seguir host" through time:Position: a 120 BPM session rolling from bar 3, a take
   pressed mid-loop begins at the next loop start, and in ardour7-export's render its
   note sounds on the song's bar lines.

lv2file, lv2apply and lv2proc cannot run this plug-in: it needs the LV2 worker and
options features (and has atom ports), which they do not offer; Ardour does.

Usage: lv2_bundle.py --bundle PATH/BrelwickTindra.lv2 --table plugin/ParameterTable.hpp --license LICENSE
                     --saved tests/hosts/saved --scratch DIR
"""
import argparse
import os
import re
import shutil
import sys

import hostlib as h

URI = "https://brelwick.example/plugins/tindra"
LV2 = "http://lv2plug.in/ns/lv2core#"
DOAP_LICENSE = "http://usefulinc.com/ns/doap#license"
INPUT_HZ = 396.9
NOTE_HZ = 391.995436


def read_table(path):
    """Brelwick Tindra's rows of the parameter table as the plug-in's source declares it: the
    table's first rows, as many as the index enumeration lists before kParameterCount (the
    rows after them are Brelwick Tindra MIDI's own)."""
    with open(path) as f:
        text = f.read()
    rows = re.findall(r'\{"([^"]*)", "([^"]*)", "([^"]*)", (-?[\d.]+)f, (-?[\d.]+)f, (-?[\d.]+)f, '
                      r'ParameterKind::(\w+)\}', text)
    enum = re.search(r"enum ParameterIndex[^{]*\{(.*?)\bkParameterCount\b", text, re.S)
    h.check(enum is not None, "no ParameterIndex enumeration with kParameterCount in %s" % path)
    count = len(re.findall(r"^\s*kParam\w+", enum.group(1), re.M))
    h.check(count == 30, "expected 30 indices before kParameterCount in %s, found %d" % (path, count))
    h.check(len(rows) >= count, "expected at least %d rows in %s, found %d" % (count, path, len(rows)))
    rows = rows[:count]
    return [{"name": r[0], "symbol": r[1], "unit": r[2], "min": float(r[3]), "max": float(r[4]),
             "default": float(r[5]), "kind": r[6]} for r in rows]


def parse_lv2info(text):
    """Ports from lv2info's output: index, types, symbol, name, range, default,
    properties and designation."""
    ports, port, field = [], None, None
    for line in text.splitlines():
        m = re.match(r"\tPort (\d+):$", line)
        if m:
            port = {"index": int(m.group(1)), "types": [], "properties": []}
            ports.append(port)
            field = None
            continue
        if port is None:
            continue
        m = re.match(r"\t\t(\w[\w ]*):\s+(.*)$", line)
        if m:
            field, value = m.group(1), m.group(2).strip()
        else:
            m = re.match(r"\t\t\s+(\S.*)$", line)
            if not m or field is None:
                continue
            value = m.group(1).strip()
        if field == "Type":
            port["types"].append(value)
        elif field == "Properties":
            port["properties"].append(value)
        elif field in ("Symbol", "Name", "Designation"):
            port[field.lower()] = value
        elif field in ("Minimum", "Maximum", "Default"):
            port[field.lower()] = float(value)
    return ports


def check_lilv(bundle_dir, table):
    env = dict(os.environ, LV2_PATH=bundle_dir)
    code, out, _ = h.run(["lv2ls"], 60, env=env)
    h.check(code == 0 and out.split().count(URI) == 1, "lv2ls does not list %s once:\n%s" % (URI, out))
    code, out, _ = h.run(["lv2info", URI], 60, env=env)
    h.check(code == 0, "lv2info failed:\n" + out)
    for feature in ("urid#map", "worker#schedule", "options#options"):
        h.check(re.search(r"Required Features:[^P]*" + re.escape(feature), out, re.S), "required feature %s not listed" % feature)
    h.check("http://lv2plug.in/ns/ext/state#interface" in out, "state interface not listed")

    ports = parse_lv2info(out)
    audio = [p for p in ports if LV2 + "AudioPort" in p["types"]]
    control = [p for p in ports if LV2 + "ControlPort" in p["types"]]
    h.check([p["symbol"] for p in audio] == ["lv2_audio_in_1", "lv2_audio_in_2", "lv2_audio_out_1", "lv2_audio_out_2"],
            "audio ports %r" % [p.get("symbol") for p in audio])
    h.check(sum(LV2 + "InputPort" in p["types"] for p in audio) == 2, "expected 2 audio inputs")
    h.check(len(control) == len(table), "lv2info lists %d control ports, the table has %d" % (len(control), len(table)))
    h.check([p["index"] for p in control] == sorted(p["index"] for p in control), "control ports out of order")

    outputs = 0
    for row, port in zip(table, control):
        label = row["symbol"]
        is_output = row["kind"] == "Output"
        outputs += is_output
        h.check((LV2 + ("OutputPort" if is_output else "InputPort")) in port["types"], "%s has the wrong direction" % label)
        h.check(port.get("name") == row["name"] or row["symbol"] == "bypass", "%s named %r" % (label, port.get("name")))
        if row["symbol"] == "bypass":
            # DPF turns the bypass designation into LV2's inverted "enabled" port.
            h.check(port.get("symbol") == "lv2_enabled" and port.get("designation") == LV2 + "enabled",
                    "bypass port %r" % port)
            h.check((port.get("minimum"), port.get("maximum"), port.get("default")) == (0.0, 1.0, 1.0), "enabled range %r" % port)
            h.check(LV2 + "toggled" in port["properties"], "enabled port not toggled")
            continue
        h.check(port.get("symbol") == row["symbol"], "port %d symbol %r, expected %r" % (port["index"], port.get("symbol"), label))
        h.check(abs(port.get("minimum", 1e9) - row["min"]) < 1e-6 and abs(port.get("maximum", 1e9) - row["max"]) < 1e-6,
                "%s range %r..%r, expected %r..%r" % (label, port.get("minimum"), port.get("maximum"), row["min"], row["max"]))
        if not is_output:
            h.check(abs(port.get("default", 1e9) - row["default"]) < 1e-6,
                    "%s default %r, expected %r" % (label, port.get("default"), row["default"]))
        h.check((LV2 + "integer" in port["properties"]) == (row["kind"] == "Integer"), "%s integer property %r" % (label, port["properties"]))
    h.check(outputs == 5, "expected 5 output parameters, found %d" % outputs)
    h.check([p.get("symbol") for p in control[-3:]] == ["host_sync", "precise", "fast"]
            and all(LV2 + "InputPort" in p["types"] for p in control[-3:]),
            "the last control ports are %r, expected the inputs host_sync, precise and fast" % [p.get("symbol") for p in control[-3:]])
    h.log("lilv: %d audio ports, %d control ports (%d outputs) match the table" % (len(audio), len(control), outputs))


def check_license(bundle, license_path):
    """The licence the Turtle states, read as RDF by sordi, against the LICENSE file's
    title ("ISC License" -> SPDX identifier ISC)."""
    with open(license_path) as f:
        title = f.readline().strip()
    m = re.fullmatch(r"(\S+) License", title)
    h.check(m is not None, "%s does not start with an SPDX licence title: %r" % (license_path, title))
    expected = "<http://spdx.org/licenses/%s>" % m.group(1)
    found = []
    for name in sorted(os.listdir(bundle)):
        if not name.endswith(".ttl"):
            continue
        path = os.path.join(bundle, name)
        code, out, _ = h.run(["sordi", "-o", "ntriples", path, "file://" + path], 60)
        h.check(code == 0, "sordi cannot read %s:\n%s" % (name, out))
        prefix = "<%s> <%s> " % (URI, DOAP_LICENSE)
        found += [line[len(prefix):-2].strip() for line in out.splitlines()
                  if line.startswith(prefix) and line.endswith(" .")]
    h.check(found == [expected], "doap:license of %s: %r, expected [%r]" % (URI, found, expected))
    h.log("licence: %s states %s, as %s says (%s)" % (os.path.basename(bundle), found[0], os.path.basename(license_path), title))


def check_validator(bundle):
    """Returns False when the validator is not installed (nothing was validated)."""
    if shutil.which("lv2_validate") is None or shutil.which("sord_validate") is None:
        h.log("lv2_validate not installed (packages lv2-dev, sordi): validation not run")
        return False
    files = [os.path.join(bundle, f) for f in sorted(os.listdir(bundle)) if f.endswith(".ttl")]
    code, out, _ = h.run(["lv2_validate"] + files, 120)
    errors = re.split(r"\n(?=error: )", out[out.find("error: "):]) if "error: " in out else []
    unexpected = [e for e in errors if "http://moddevices.com/ns/mod#" not in e]
    h.log("lv2_validate: exit %s, %d errors, all about the MOD vocabulary: %s" % (code, len(errors), not unexpected))
    h.check(not unexpected, "lv2_validate found:\n" + "\n".join(unexpected))
    return True


def check_ardour(bundle, scratch):
    h.require_programs(h.ARDOUR_LUA, h.ARDOUR_EXPORT)
    lv2_dir = os.path.join(scratch, "lv2")
    env = h.ardour_env(scratch, lv2_dir=lv2_dir)
    session_dir, name = os.path.join(scratch, "session"), "tindra"
    r = h.run_session_lua(["record", session_dir, name, "LV2"], env)
    h.check(r.get("controls") == "30", "Ardour sees %s control ports, expected 30" % r.get("controls"))
    h.check(r.get("take_started") == "true" and r.get("take_ended") == "true", "no complete take: %r" % r)
    h.check_take_length(r, 2.0)
    h.check(float(r.get("detected", "nan")) == 67.0, "detected note %s" % r.get("detected"))
    # Ardour 7 does not offer LV2 hosts' control-port change requests, so its "Grabar capa"
    # keeps the value it set; reported for information only.
    h.log("Ardour's record value after the take: %s" % r.get("record_after_take"))

    proc = h.session_processor(os.path.join(session_dir, name + ".ardour"), "lv2")
    h.check(proc.get("unique-id") == URI, "unique-id %s" % proc.get("unique-id"))
    lv2 = proc.find("lv2")
    h.check(lv2 is not None and lv2.get("state-dir"), "no LV2 state directory recorded")
    state_file = os.path.join(session_dir, "plugins", proc.get("id"), lv2.get("state-dir"), "state.ttl")
    with open(state_file) as f:
        ttl = f.read()
    m = re.search(r'<urn:distrho:pattern>\s+"""(.*?)"""', ttl, re.S)
    h.check(m is not None, "%s holds no pattern:\n%s" % (state_file, ttl))
    p = h.parse_pattern(m.group(1))
    h.check(p["loop"] == "4.000000" and p["tempo"] == 120.0, "pattern %r" % m.group(1))
    h.check(p["notes"] and all(n["pitch"] == 67 and n["channel"] == 0 for n in p["notes"]), "notes %r" % p["notes"])

    out_wav = os.path.join(scratch, "render.wav")
    h.export_session(session_dir, name, out_wav, env)
    rate, channels, data = h.read_wav(out_wav)
    recorded = sorted(os.path.join(d, f) for d, _, files in os.walk(os.path.join(session_dir, "interchange"))
                      for f in files if f.endswith(".wav"))
    h.check(recorded, "Ardour recorded no audio file")
    rec_rate, _, rec = h.read_wav(recorded[0])
    seconds, rec_seconds = len(data[0]) / rate, len(rec[0]) / rec_rate
    h.log("render: %d Hz x %d, %.3f s (recording %.3f s), rms %.5f" % (rate, channels, seconds, rec_seconds, h.rms(data[0])))
    h.check(rate == 48000 and channels == 2, "render format %d Hz x %d" % (rate, channels))
    h.check(abs(seconds - rec_seconds) < 0.05, "render lasts %.3f s, the recording %.3f s" % (seconds, rec_seconds))
    h.check(h.rms(data[0]) > 1e-3, "the render is silent")
    h.check_synth_pitch(data[0], rate, NOTE_HZ, INPUT_HZ, "LV2 render")


TIME_POSITION = "http://lv2plug.in/ns/ext/time#Position"
ATOM_SUPPORTS = "http://lv2plug.in/ns/ext/atom#supports"


def ttl_ports(path):
    """The plug-in's ports in a Turtle file, read by sordi: index -> {symbol, types,
    minimum, maximum, default, supports}."""
    code, out, _ = h.run(["sordi", "-o", "ntriples", path, "file://" + path], 60)
    h.check(code == 0, "sordi cannot read %s:\n%s" % (path, out))
    term = r'(<[^>]*>|_:\S+|"(?:[^"\\]|\\.)*"(?:\^\^<[^>]*>|@\S+)?)'
    nodes = {}
    ports = []
    for line in out.splitlines():
        m = re.match(r"%s %s %s \.$" % (term, term, term), line)
        if not m:
            continue
        s, p, o = m.groups()
        if s == "<%s>" % URI and p == "<%s>" % (LV2 + "port"):
            ports.append(o)
        nodes.setdefault(s, []).append((p.strip("<>"), o))
    result = {}
    for node in ports:
        props = {"types": set(), "supports": set()}
        for p, o in nodes.get(node, []):
            value = o.split('"')[1] if o.startswith('"') else o.strip("<>")
            if p == LV2 + "index":
                props["index"] = int(value)
            elif p == LV2 + "symbol":
                props["symbol"] = value
            elif p in (LV2 + "minimum", LV2 + "maximum", LV2 + "default"):
                props[p[len(LV2):]] = float(value)
            elif p == "http://www.w3.org/1999/02/22-rdf-syntax-ns#type":
                props["types"].add(value)
            elif p == ATOM_SUPPORTS:
                props["supports"].add(value)
        result[props["index"]] = props
    return result


def check_ports_kept(bundle, saved):
    """Every port of the build before host sync where it was; only new ports after them."""
    old = ttl_ports(os.path.join(saved, "lv2_0.1.2.ttl"))
    new = ttl_ports(os.path.join(bundle, "BrelwickTindra.ttl"))
    h.check(old, "no ports in the saved description")
    for index, port in old.items():
        now = new.get(index)
        h.check(now is not None, "port %d (%s) is gone" % (index, port.get("symbol")))
        for key in ("symbol", "types", "minimum", "maximum", "default"):
            h.check(now.get(key) == port.get(key), "port %d (%s): %s %r, was %r"
                    % (index, port.get("symbol"), key, now.get(key), port.get(key)))
        gained = now["supports"] - port["supports"]
        h.check(port["supports"] <= now["supports"], "port %s supports less than before" % port.get("symbol"))
        if port.get("symbol") == "lv2_events_in":
            h.check(gained == {TIME_POSITION}, "the atom input gained %r, expected time:Position only" % gained)
        else:
            h.check(not gained, "port %s gained %r" % (port.get("symbol"), gained))
    added = sorted(set(new) - set(old))
    h.check(added and min(added) > max(old), "new ports %r are not after the old ones" % added)
    h.check([new[i]["symbol"] for i in added] == ["host_sync", "precise", "fast"], "new ports %r" % [new[i]["symbol"] for i in added])
    h.log("ports: the %d ports of the build before host sync kept; the atom input gained time:Position; "
          "added: host_sync at %d, precise at %d, fast at %d" % (len(old), added[0], added[1], added[2]))


def lv2_session_pattern(session_dir, snapshot):
    """The "pattern" state and the control port values of the plug-in in an Ardour session."""
    proc = h.session_processor(os.path.join(session_dir, snapshot + ".ardour"), "lv2")
    state_file = os.path.join(session_dir, "plugins", proc.get("id"), proc.find("lv2").get("state-dir"), "state.ttl")
    with open(state_file) as f:
        m = re.search(r'<urn:distrho:pattern>\s+"""(.*?)"""', f.read(), re.S)
    h.check(m is not None, "%s holds no pattern" % state_file)
    return m.group(1), {p.get("symbol"): p.get("value") for p in proc.find("lv2").findall("Port")}


def check_host_sync(bundle_dir, scratch):
    """"Seguir host" through LV2's time:Position in Ardour: the session of ardour_vst3.py's
    host sync step with the LV2 plug-in. A take pressed mid-loop begins at the next loop
    start, and in the render its note sounds on the song's bar lines."""
    env = h.ardour_env(scratch, lv2_dir=bundle_dir)
    session_dir, name = os.path.join(scratch, "sync"), "sync"
    r = h.run_session_lua(["sync", session_dir, name, "LV2"], env)
    h.check(r.get("take_started") == "true" and r.get("take_ended") == "true", "no complete take: %r" % r)
    h.check_take_start(r, "LV2 ")
    pattern, ports = lv2_session_pattern(session_dir, name)
    p = h.parse_pattern(pattern)
    h.check(p["loop"] == "16.000000" and p["tempo"] == 120.0 and p["notes"], "take pattern %r" % pattern)
    first = min(n["start"] for n in p["notes"])
    h.check(first < 0.05, "the take's note does not start on the loop's first beat: %.4f" % first)
    h.check(float(ports.get("host_sync", "nan")) == 1.0, "host_sync port %r" % ports.get("host_sync"))

    out_wav = os.path.join(scratch, "sync.wav")
    h.export_session(session_dir, name, out_wav, env)
    rate, _, data = h.read_wav(out_wav)
    start = h.session_range_start(os.path.join(session_dir, name + ".ardour"))
    quarter = rate // 2
    offsets = []
    for bar_line in (16 * quarter - start, 32 * quarter - start):
        onset = h.onset_near(data[0], bar_line, rate, floor=1e-7)
        h.check(onset is not None, "the take's note does not sound near render sample %d" % bar_line)
        offsets.append(onset - bar_line)
    h.log("LV2 render: the take's note %s samples from song bars 5 and 9 (stored at beat %.4f)" % (offsets, first))
    h.check(all(abs(o - first * quarter) <= 3 for o in offsets), "the take's note sounds off the bar lines: %s"
            % offsets)


def check_old_session(bundle_dir, saved, scratch):
    """The Ardour session saved with the LV2 build before host sync, reloaded."""
    env = h.ardour_env(scratch, lv2_dir=bundle_dir)
    session_dir, name = os.path.join(scratch, "old"), "tindra_0.1.2"
    shutil.copytree(os.path.join(saved, "ardour_lv2"), session_dir)

    def pattern_of(snapshot):
        return lv2_session_pattern(session_dir, snapshot)

    old_pattern, old_ports = pattern_of(name)
    h.check("host_sync" not in old_ports, "the saved session already knows host_sync")
    r = h.run_session_lua(["reopen_old", session_dir, name], env)
    values = {k[len("value_"):].replace("_", " "): v for k, v in r.items() if k.startswith("value_")}
    expected = {"Seguir host": 0.0, "Tempo": 110.0, "Compases": 1.0, "Puerta": -50.0, "Tonica": 2.0, "Escala": 1.0}
    for label, value in expected.items():
        h.check(abs(float(values.get(label, "nan")) - value) < 1e-3, "%s reloads as %s, expected %s"
                % (label, values.get(label), value))
    h.check(r.get("no_take_after_reload") == "true", "reloading the old session started a take")
    loop = float(r.get("loop_samples", "nan")) / 48000.0
    h.log("old LV2 session: the loop runs %.3f s with Ardour rolling at 120 BPM (own 110 BPM: %.3f s)"
          % (loop, 240.0 / 110))
    h.check(abs(loop - 240.0 / 110) < 0.1, "the old session's loop runs %.3f s, not its own 110 BPM" % loop)
    pattern, ports = pattern_of("reloaded")
    h.check(pattern == old_pattern, "the pattern changed on reload:\n%r\n%r" % (pattern, old_pattern))
    for symbol, value in old_ports.items():
        if symbol in ("play", "live"):
            continue   # switched by the reload test itself
        h.check(ports.get(symbol) == value, "port %s=%r after reload, was %r" % (symbol, ports.get(symbol), value))
    h.check(float(ports.get("host_sync", "nan")) == 0.0, "host_sync=%r after reload" % ports.get("host_sync"))


def body(args):
    h.require_programs("lv2ls", "lv2info", "sordi")
    scratch = h.fresh_dir(os.path.abspath(args.scratch))
    installed = h.install_bundle(os.path.abspath(args.bundle), os.path.join(scratch, "lv2"))
    table = read_table(args.table)
    check_lilv(os.path.join(scratch, "lv2"), table)
    check_ports_kept(installed, os.path.abspath(args.saved))
    check_license(installed, os.path.abspath(args.license))
    validated = check_validator(installed)
    check_ardour(installed, scratch)
    check_old_session(os.path.join(scratch, "lv2"), os.path.abspath(args.saved), os.path.join(scratch, "old-session"))
    check_host_sync(os.path.join(scratch, "lv2"), os.path.join(scratch, "host-sync"))
    if not validated:
        # Everything else passed, but the bundle was not validated: not a pass.
        h.skip_or_fail("lv2_validate and sord_validate (packages lv2-dev, sordi)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--saved", required=True)
    parser.add_argument("--scratch", required=True)
    a = parser.parse_args()
    sys.exit(h.main(lambda: body(a)))
