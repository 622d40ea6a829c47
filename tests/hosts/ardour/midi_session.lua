-- Brelwick Tindra MIDI inside Ardour's headless Lua runner (ardour7-lua), its notes
-- recorded on a MIDI track.
--
--   ardour7-lua midi_session.lua SESSION_DIR NAME
--
-- Creates a session on the dummy backend's fixed-pitch device, with software monitoring:
-- the audio track "Voice" with Flexible I/O (strict I/O off: Ardour then gives the track an
-- output for every port the plug-in has, its MIDI output too) and the plug-in (VST3) on it,
-- and the MIDI track "Notes" whose input is Voice's MIDI output. Both record; once the
-- transport rolls, Voice's inputs are connected to system:capture_1 (396.9 Hz) for 1.5 s
-- and disconnected again (the singer starts and stops); the transport stops a second
-- later and the session is saved. A second audio track, "Strict", keeps strict I/O with
-- the plug-in on it, for comparison.
--
-- Every fact the calling test checks is printed as a line "RESULT key value"; the
-- recorded .mid file is read by the caller.

local dir, name = arg[1], arg[2]

local function result(key, value)
    print(string.format("RESULT %s %s", key, tostring(value)))
end

local function fail(message)
    result("error", message)
    error(message)
end

-- Polls `condition` every 10 ms for at most `seconds`; true when it held.
local function waitFor(seconds, condition)
    for _ = 0, math.floor(seconds / 0.01) do
        if condition() then
            return true
        end
        sleep(0.01)
    end
    return condition()
end

ARDOUR.config():set_hide_dummy_backend(false)
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
if backend:isnil() then
    fail("no dummy backend")
end
backend:set_device_name("Sine Wave 1K, 1/3 Oct")
if not create_session(dir, name, 48000) then
    fail("create_session failed")
end
-- With the default monitoring a recording track hands silence to its plug-ins.
ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)

local tempoMap = Temporal.TempoMap.read()
result("session_bpm", tempoMap:tempo_at(Temporal.timepos_t(0)):note_types_per_minute())

local function newPlugin()
    local p = ARDOUR.LuaAPI.new_plugin(Session, "Brelwick Tindra MIDI", ARDOUR.PluginType.VST3, "")
    if p:isnil() then
        fail("plug-in not found")
    end
    return p
end

-- Automatic input connection off: the inputs are connected by hand when the singing starts.
local voice = Session:new_audio_track(2, 2, nil, 1, "Voice", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, false):front()
voice:input():disconnect_all(nil)
voice:set_strict_io(false)
result("voice_strict_io", voice:strict_io())
local insert = newPlugin()
if voice:add_processor_by_index(insert, 0, nil, true) ~= 0 then
    fail("cannot add the plug-in to Voice")
end
local pi = insert:to_insert()
result("plugin_midi_outputs", pi:natural_output_streams():n_midi())
result("insert_midi_outputs", pi:output_streams():n_midi())
result("voice_audio_outputs", voice:output():n_ports():n_audio())
result("voice_midi_outputs", voice:output():n_ports():n_midi())
if voice:output():n_ports():n_midi() < 1 then
    fail("Voice has no MIDI output")
end

-- For comparison: the same plug-in on a track with strict I/O (Ardour's default in its
-- editor) gets no MIDI output.
local strict = Session:new_audio_track(2, 2, nil, 1, "Strict", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, false):front()
strict:input():disconnect_all(nil)
strict:set_strict_io(true)
strict:add_processor_by_index(newPlugin(), 0, nil, true)
result("strict_midi_outputs", strict:output():n_ports():n_midi())

local midi = ARDOUR.DataType("midi")
local notes = Session:new_midi_track(ARDOUR.ChanCount(midi, 1), ARDOUR.ChanCount(midi, 1), false,
                                     ARDOUR.PluginInfo(), nil, nil, 1, "Notes", ARDOUR.PresentationInfo.max_order,
                                     ARDOUR.TrackMode.Normal, false, false):front()
notes:input():disconnect_all(nil)
local from = voice:output():midi(0)
if notes:input():midi(0):connect(from:name()) ~= 0 then
    fail("cannot connect " .. from:name() .. " to Notes")
end
result("notes_input_from", from:name():gsub(" ", "_"))
result("notes_connected", from:connected_to(notes:input():midi(0):name()))

-- The plug-in's parameters by label, for what it reports.
local plugin = pi:plugin(0)
local param = {}
for n = 0, plugin:parameter_count() - 1 do
    local port, refs = plugin:nth_parameter(n, false)
    if refs[2] then
        param[plugin:parameter_label(port)] = n
    end
end
if param["Nota detectada"] == nil then
    fail("no parameter labelled Nota detectada")
end

voice:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
notes:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
if not waitFor(20, function() return Session:actively_recording() end) then
    fail("transport did not start recording")
end
result("recording_from_sample", Session:transport_sample())
sleep(0.5)

for c = 0, 1 do
    if voice:input():audio(c):connect("system:capture_1") ~= 0 then
        fail("cannot connect input " .. c)
    end
end
local sungFrom = Session:transport_sample()
result("sung_from_sample", sungFrom)
local heard = waitFor(1.0, function() return ARDOUR.LuaAPI.get_processor_param(insert, param["Nota detectada"]) >= 0 end)
result("detected", ARDOUR.LuaAPI.get_processor_param(insert, param["Nota detectada"]))
result("heard", heard)
waitFor(10, function() return Session:transport_sample() >= sungFrom + 1.5 * 48000 end)
voice:input():disconnect_all(nil)
result("sung_until_sample", Session:transport_sample())
sleep(1.0)

Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
if not waitFor(10, function() return not Session:transport_rolling() end) then
    fail("the transport did not stop")
end
sleep(0.3)
if Session:save_state("", false, false, false, false, false) ~= 0 then
    fail("save_state failed")
end
result("saved", true)
