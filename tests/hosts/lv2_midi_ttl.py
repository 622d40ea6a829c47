#!/usr/bin/env python3
"""Brelwick Tindra MIDI's LV2 bundle beside Brelwick Tindra's, both read as RDF by
Serd's own reader (sordi), nothing of the plug-in's code involved:

1. Each bundle's manifest and description name one plug-in, each with its own URI, and
   the variant's binary is its own.
2. Every port of Brelwick Tindra keeps its index, symbol and types in the variant, and
   the variant's only other ports are the two control inputs "synth" and "send_pattern",
   at indices 36 and 37 (the ports right after the main plug-in's last one), both integer
   toggles from 0 to 1 with default 1.
3. The variant's atom output lv2_events_out supports midi:MidiEvent (Brelwick Tindra's
   does not); its atom input keeps the types of Brelwick Tindra's.

Usage: lv2_midi_ttl.py --bundle PATH/BrelwickTindraMIDI.lv2 --main PATH/BrelwickTindra.lv2
"""
import argparse
import os
import re
import sys

import hostlib as h

MAIN_URI = "https://brelwick.example/plugins/tindra"
MIDI_URI = "https://brelwick.example/plugins/tindra-midi"
LV2 = "http://lv2plug.in/ns/lv2core#"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
ATOM_SUPPORTS = "http://lv2plug.in/ns/ext/atom#supports"
MIDI_EVENT = "http://lv2plug.in/ns/ext/midi#MidiEvent"
PLUGIN_CLASS = LV2 + "Plugin"
BINARY = LV2 + "binary"

TRIPLE = re.compile(r'^(<[^>]*>|_:\S+) <([^>]*)> (<[^>]*>|_:\S+|"(?:[^"\\]|\\.)*"(?:\^\^<[^>]*>|@\S+)?) \.$')


def term(text):
    """An N-Triples term as a plain value: IRIs without brackets, literals without quotes or
    type, blank nodes as they are (their labels are unique within one sordi run)."""
    if text.startswith("<"):
        return text[1:-1]
    if text.startswith('"'):
        return re.match(r'^"((?:[^"\\]|\\.)*)"', text).group(1)
    return text


def read_bundle(bundle):
    """Every triple of the bundle's Turtle files, one sordi run per file (blank node labels
    made distinct per file)."""
    triples = []
    files = sorted(f for f in os.listdir(bundle) if f.endswith(".ttl"))
    h.check("manifest.ttl" in files, "%s has no manifest.ttl" % bundle)
    for name in files:
        path = os.path.abspath(os.path.join(bundle, name))
        code, out, _ = h.run(["sordi", "-o", "ntriples", path, "file://" + path], 60)
        h.check(code == 0, "sordi cannot read %s:\n%s" % (path, out))
        for line in out.splitlines():
            if not line.strip():
                continue
            m = TRIPLE.match(line)
            h.check(m is not None, "unexpected N-Triples line from sordi: %r" % line)
            s, p, o = m.group(1), m.group(2), m.group(3)
            s = name + s if s.startswith("_:") else term(s)
            o = name + o if o.startswith("_:") else term(o)
            triples.append((s, p, o))
    return triples


def plugins(triples):
    return sorted({s for s, p, o in triples if p == RDF_TYPE and o == PLUGIN_CLASS})


def ports(triples, uri):
    """index -> {symbol, types, supports} of the plug-in's ports."""
    nodes = [o for s, p, o in triples if s == uri and p == LV2 + "port"]
    out = {}
    for node in nodes:
        props = [(p, o) for s, p, o in triples if s == node]
        one = lambda key: [o for p, o in props if p == key]
        index = one(LV2 + "index")
        h.check(len(index) == 1, "port %s of %s has %d indices" % (node, uri, len(index)))
        i = int(index[0])
        h.check(i not in out, "two ports of %s at index %d" % (uri, i))
        symbols = one(LV2 + "symbol")
        h.check(len(symbols) == 1, "port %d of %s has %d symbols" % (i, uri, len(symbols)))
        out[i] = {
            "symbol": symbols[0],
            "types": sorted(one(RDF_TYPE)),
            "supports": sorted(one(ATOM_SUPPORTS)),
            "props": props,
        }
    return out


def value(port, key):
    found = [o for p, o in port["props"] if p == key]
    h.check(len(found) == 1, "port %s: %d values of %s" % (port["symbol"], len(found), key))
    return found[0]


def body(args):
    h.require_programs("sordi")
    main_triples = read_bundle(args.main)
    midi_triples = read_bundle(args.bundle)

    h.check(plugins(main_triples) == [MAIN_URI], "plug-ins of %s: %r" % (args.main, plugins(main_triples)))
    h.check(plugins(midi_triples) == [MIDI_URI], "plug-ins of %s: %r" % (args.bundle, plugins(midi_triples)))
    h.check(MAIN_URI != MIDI_URI, "the same URI")
    main_binary = [o for s, p, o in main_triples if s == MAIN_URI and p == BINARY]
    midi_binary = [o for s, p, o in midi_triples if s == MIDI_URI and p == BINARY]
    h.check(len(midi_binary) == 1 and os.path.basename(midi_binary[0]) == "BrelwickTindraMIDI.so",
            "binary of %s: %r" % (MIDI_URI, midi_binary))
    h.check(len(main_binary) == 1 and os.path.basename(main_binary[0]) != os.path.basename(midi_binary[0]),
            "the two bundles name the same binary: %r %r" % (main_binary, midi_binary))
    h.log("URIs: %s and %s, binaries %s and %s" % (MAIN_URI, MIDI_URI, os.path.basename(main_binary[0]),
                                                  os.path.basename(midi_binary[0])))

    main_ports = ports(main_triples, MAIN_URI)
    midi_ports = ports(midi_triples, MIDI_URI)
    h.check(sorted(main_ports) == list(range(len(main_ports))), "indices of %s are not 0..n-1" % MAIN_URI)
    h.check(sorted(midi_ports) == list(range(len(midi_ports))), "indices of %s are not 0..n-1" % MIDI_URI)
    h.check(len(main_ports) == 36, "Brelwick Tindra has %d ports, expected 36" % len(main_ports))
    for i, port in sorted(main_ports.items()):
        other = midi_ports.get(i)
        h.check(other is not None, "port %d (%s) missing in the variant" % (i, port["symbol"]))
        h.check(other["symbol"] == port["symbol"],
                "port %d is %s in Brelwick Tindra, %s in the variant" % (i, port["symbol"], other["symbol"]))
        h.check(other["types"] == port["types"], "port %d (%s): types %r, variant %r" %
                (i, port["symbol"], port["types"], other["types"]))
    h.log("the %d ports of Brelwick Tindra keep index, symbol and types" % len(main_ports))

    extra = {i: p for i, p in midi_ports.items() if i not in main_ports}
    h.check(sorted(extra) == [36, 37], "the variant's own ports are at %r, expected [36, 37]" % sorted(extra))
    for i, symbol in ((36, "synth"), (37, "send_pattern")):
        port = extra[i]
        h.check(port["symbol"] == symbol, "port %d is %s, expected %s" % (i, port["symbol"], symbol))
        h.check(port["types"] == sorted([LV2 + "ControlPort", LV2 + "InputPort"]),
                "port %s types %r" % (symbol, port["types"]))
        h.check(float(value(port, LV2 + "minimum")) == 0.0 and float(value(port, LV2 + "maximum")) == 1.0,
                "port %s range" % symbol)
        h.check(float(value(port, LV2 + "default")) == 1.0, "port %s default" % symbol)
        properties = [o for p, o in port["props"] if p == LV2 + "portProperty"]
        h.check(LV2 + "integer" in properties or LV2 + "toggled" in properties,
                "port %s is neither integer nor toggled: %r" % (symbol, properties))
    h.log("ports 36 and 37: synth and send_pattern, control inputs 0..1, default 1")

    def atom_port(ports_, symbol):
        found = [p for p in ports_.values() if p["symbol"] == symbol]
        h.check(len(found) == 1, "%d ports named %s" % (len(found), symbol))
        return found[0]

    out_midi = atom_port(midi_ports, "lv2_events_out")
    out_main = atom_port(main_ports, "lv2_events_out")
    h.check(LV2 + "OutputPort" in out_midi["types"], "lv2_events_out is not an output: %r" % out_midi["types"])
    h.check(MIDI_EVENT in out_midi["supports"], "the variant's lv2_events_out supports %r" % out_midi["supports"])
    h.check(MIDI_EVENT not in out_main["supports"], "Brelwick Tindra's lv2_events_out supports MIDI")
    h.check(set(out_main["supports"]) <= set(out_midi["supports"]), "the variant's atom output lost types")
    in_midi = atom_port(midi_ports, "lv2_events_in")
    in_main = atom_port(main_ports, "lv2_events_in")
    h.check(in_midi["supports"] == in_main["supports"], "atom input types %r, Brelwick Tindra %r" %
            (in_midi["supports"], in_main["supports"]))
    h.log("lv2_events_out supports %s" % ", ".join(out_midi["supports"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--main", required=True)
    args = parser.parse_args()
    return h.main(lambda: body(args))


if __name__ == "__main__":
    sys.exit(main())
