-- Drives Brelwick Tindra inside Ardour's headless Lua runner (ardour7-lua).
--
--   ardour7-lua session.lua record SESSION_DIR NAME FORMAT   FORMAT is VST3 or LV2
--   ardour7-lua session.lua reopen SESSION_DIR NAME
--   ardour7-lua session.lua sync SESSION_DIR NAME
--   ardour7-lua session.lua reopen_old SESSION_DIR NAME
--
-- "record" creates a session on the dummy backend's fixed-pitch device, inserts the
-- plug-in on an audio track fed from system:capture_1 (396.9 Hz), records the input
-- while the plug-in takes one one-bar loop, and saves. "reopen" loads that session,
-- watches the plug-in for a while, saves the snapshot "reopened", then switches live
-- playing off and pattern playback on and saves the snapshot "playback".
-- "sync" creates a 120 BPM session with the plug-in (VST3) on "Seguir host", four bars;
-- records the input from bar 3 (song quarter 8) to past bar 11, presses "Grabar capa"
-- in the middle of the song's second loop (quarter 10.6) and reports where the take
-- began on the transport's clock; then switches live playing off and pattern playback
-- on and saves (the recorded region is the session range that ardour7-export renders).
-- "reopen_old" loads a session saved by the build before host sync, reports the
-- plug-in's values, lets the pattern play with the transport rolling at the session's
-- 120 BPM (the plug-in keeps its own tempo: it reports the loop's length on the
-- transport's clock) and saves the snapshot "reloaded".
--
-- Every fact the calling test checks is printed as a line "RESULT key value"; the
-- session files are checked by the caller. Waits poll with deadlines, never fixed
-- sleeps alone, so a slow machine only makes the run longer.

local mode, dir, name, format = arg[1], arg[2], arg[3], arg[4]

local function result(key, value)
    print(string.format("RESULT %s %s", key, tostring(value)))
end

local function fail(message)
    result("error", message)
    error(message)
end

-- Polls `condition` every `step` seconds (50 ms by default) for at most `seconds`; true
-- when it held.
local function waitFor(seconds, condition, step)
    step = step or 0.05
    local steps = math.floor(seconds / step)
    for _ = 0, steps do
        if condition() then
            return true
        end
        sleep(step)
    end
    return condition()
end

ARDOUR.config():set_hide_dummy_backend(false)
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
if backend:isnil() then
    fail("no dummy backend")
end
-- Fixed pitches: system:capture_1 carries 396.9 Hz at -18 dBFS.
backend:set_device_name("Sine Wave 1K, 1/3 Oct")

if mode == "record" or mode == "sync" then
    if not create_session(dir, name, 48000) then
        fail("create_session failed")
    end
elseif mode == "reopen" or mode == "reopen_old" then
    if not load_session(dir, name) then
        fail("load_session failed")
    end
else
    fail("unknown mode " .. tostring(mode))
end

-- With the default monitoring a recording track hands silence to its plug-ins.
ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)

local track, insert
if mode == "record" or mode == "sync" then
    -- Automatic input connection off: it runs late and would add ports after ours.
    track = Session:new_audio_track(2, 2, nil, 1, "Voice", ARDOUR.PresentationInfo.max_order,
                                    ARDOUR.TrackMode.Normal, false):front()
    track:input():disconnect_all(nil)
    for c = 0, 1 do
        if track:input():audio(c):connect("system:capture_1") ~= 0 then
            fail("cannot connect input " .. c)
        end
    end
    local pluginType = (format == "LV2") and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
    insert = ARDOUR.LuaAPI.new_plugin(Session, "Brelwick Tindra", pluginType, "")
    if insert:isnil() then
        fail("plug-in not found")
    end
    track:add_processor_by_index(insert, 0, nil, true)
else
    local route = Session:route_by_name("Voice")
    if route:isnil() then
        fail("track Voice missing")
    end
    track = route:to_track()
    insert = track:nth_plugin(0)
    if insert:isnil() then
        fail("plug-in missing after reload")
    end
end

-- Parameters by label. The parameter number Ardour's LuaAPI takes is not always the
-- port number the labels are indexed by (LV2 counts audio and atom ports too).
local plugin = insert:to_insert():plugin(0)
local param = {}
local controls = 0
for n = 0, plugin:parameter_count() - 1 do
    local port, refs = plugin:nth_parameter(n, false)
    if refs[2] then
        param[plugin:parameter_label(port)] = n
        controls = controls + 1
    end
end
result("controls", controls)
for _, label in ipairs({"Compases", "Tempo", "Escuchar microfono", "Grabar capa", "Reproducir beat",
                        "Tocar con voz", "Grabando", "Nota detectada", "Entrada pico", "Posicion"}) do
    if param[label] == nil then
        fail("no parameter labelled " .. label)
    end
end

local function get(label)
    return ARDOUR.LuaAPI.get_processor_param(insert, param[label])
end
local function set(label, value)
    if not ARDOUR.LuaAPI.set_processor_param(insert, param[label], value) then
        fail("cannot set " .. label)
    end
end
local function save(snapshot)
    if Session:save_state(snapshot, false, false, false, false, false) ~= 0 then
        fail("save_state failed")
    end
end

-- The session's tempo at its start, and the transport's position in quarters at it.
local tempoMap = Temporal.TempoMap.read()
local sessionBpm = tempoMap:tempo_at(Temporal.timepos_t(0)):note_types_per_minute()
result("session_bpm", sessionBpm)
local function songQuarters()
    return Session:transport_sample() * sessionBpm / (60.0 * 48000.0)
end

-- The time between two wraps of the plug-in's "Posicion" output on the transport's clock,
-- the transport rolling (nil when it does not wrap twice within 20 s).
local function loopSamples()
    local last = get("Posicion")
    local function wrapped()
        local now = get("Posicion")
        local back = now < last - 50
        last = now
        return back
    end
    if waitFor(10, wrapped, 0.005) then
        local first = Session:transport_sample()
        if waitFor(10, wrapped, 0.005) then
            return Session:transport_sample() - first
        end
    end
    return nil
end

if mode == "sync" then
    if param["Seguir host"] == nil then
        fail("no parameter labelled Seguir host")
    end
    set("Seguir host", 1)
    set("Compases", 4)
    set("Tempo", 96)
    set("Escuchar microfono", 0)
    set("Tocar con voz", 1)
    waitFor(5, function() return get("Seguir host") == 1 and get("Compases") == 4 end)
    sleep(0.3)

    -- From bar 3: song quarter 8 at 120 BPM.
    Session:request_locate(8 * 24000, false, ARDOUR.LocateTransportDisposition.MustStop,
                           ARDOUR.TransportRequestSource.TRS_UI)
    if not waitFor(10, function() return Session:transport_sample() == 8 * 24000 end) then
        fail("the transport did not locate to bar 3")
    end
    track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
    Session:maybe_enable_record(false)
    Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
    if not waitFor(20, function() return Session:actively_recording() end) then
        fail("transport did not start recording")
    end
    result("rolled_from_quarter", songQuarters())
    -- "Grabar capa" in the middle of the loop that runs from quarter 0 to 16 (song bars 1 to 4).
    if not waitFor(20, function() return songQuarters() >= 10.6 end, 0.005) then
        fail("the song did not reach quarter 10.6")
    end
    set("Grabar capa", 1)
    result("armed_at_quarter", songQuarters())
    -- The take begins at the next loop start (quarter 16): the last poll before the plug-in
    -- reported it and the first one after bracket it on the transport's clock. The plug-in's
    -- output changes within the cycle that holds the start, and a poll may read it before
    -- Ardour moves the transport on at that cycle's end: the cycle's length is reported too.
    -- Each poll reads the clock before the output, so a poll that saw no take read a clock
    -- at or before the take's cycle.
    local before = songQuarters()
    local started = waitFor(20, function()
        local now = songQuarters()
        if get("Grabando") > 0.5 then
            return true
        end
        before = now
        return false
    end, 0.002)
    result("take_started", started)
    result("take_start_after_quarter", before)
    result("take_start_by_quarter", songQuarters())
    result("cycle_quarters", Session:get_block_size() * sessionBpm / (60.0 * 48000.0))
    local ended = started and waitFor(30, function() return get("Grabando") < 0.5 end, 0.005)
    result("take_ended", ended)
    result("take_end_by_quarter", songQuarters())
    -- The plug-in switched "Grabar capa" off itself; Ardour 7 keeps its own value of an LV2
    -- control port (README), so it is reported here and then set off by hand.
    waitFor(2, function() return get("Grabar capa") < 0.5 end)
    result("record_after_take", get("Grabar capa"))
    if get("Grabar capa") > 0.5 then
        set("Grabar capa", 0)
    end
    -- For the render: the pattern plays, the voice on the recording plays nothing live. Set
    -- while the transport rolls, so that the plug-in has them before the session is saved.
    set("Tocar con voz", 0)
    set("Reproducir beat", 1)
    -- Past bar 11 (quarter 40), so that the render holds two loop starts after the take.
    waitFor(30, function() return songQuarters() >= 41 end, 0.01)
    Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
    if not waitFor(20, function() return not Session:transport_rolling() end) then
        fail("transport did not stop")
    end
    track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
    save("")
    result("saved", name)
elseif mode == "reopen_old" then
    for _, label in ipairs({"Seguir host", "Tempo", "Compases", "Puerta", "Ajustar ritmo", "Tonica", "Escala"}) do
        if param[label] == nil then
            fail("no parameter labelled " .. label)
        end
        result("value_" .. (label:gsub(" ", "_")), get(label))
    end
    local quiet = not waitFor(2, function() return get("Grabando") > 0.5 or get("Grabar capa") > 0.5 end)
    result("no_take_after_reload", quiet)
    set("Tocar con voz", 0)
    set("Reproducir beat", 1)
    waitFor(5, function() return get("Reproducir beat") == 1 end)
    Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
    if waitFor(20, function() return Session:transport_rolling() end) then
        result("loop_samples", loopSamples())
        Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
        waitFor(20, function() return not Session:transport_rolling() end)
    end
    result("value_Seguir_host_after_rolling", get("Seguir host"))
    save("reloaded")
    result("saved", "reloaded")
elseif mode == "record" then
    -- A one-bar loop at 120 BPM: the take lasts 2 s. Loop settings end a running take,
    -- so they go in first and have time to reach the plug-in before recording starts.
    -- Ardour's own controls take the values at once; whether the plug-in got them is
    -- judged from what it reports: the length of the take (take_samples below).
    set("Compases", 1)
    set("Tempo", 120)
    set("Escuchar microfono", 0)
    waitFor(5, function() return get("Compases") == 1 and get("Tempo") == 120 end)
    sleep(0.3)

    track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
    Session:maybe_enable_record(false)
    Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
    if not waitFor(20, function() return Session:actively_recording() end) then
        fail("transport did not start recording")
    end
    -- The plug-in hears the input (software monitoring) before the take starts.
    if not waitFor(10, function() return get("Entrada pico") > -40 end) then
        fail("the plug-in hears no input")
    end

    set("Grabar capa", 1)
    local started = waitFor(10, function() return get("Grabando") > 0.5 end, 0.005)
    local startSample = Session:transport_sample()
    result("take_started", started)
    -- One loop is 2 s; the plug-in switches "Grabar capa" back to 0 by itself.
    local ended = started and waitFor(30, function() return get("Grabando") < 0.5 end, 0.005)
    result("take_ended", ended)
    -- The take's length by the plug-in's own "Grabando" output on the transport's sample
    -- clock: one bar at 120 BPM only if both loop settings reached the plug-in.
    if ended then
        result("take_samples", Session:transport_sample() - startSample)
    end
    -- The plug-in reports the switch through the host; whether the host's own control
    -- follows depends on the format (see the calling test).
    waitFor(2, function() return get("Grabar capa") < 0.5 end)
    result("record_after_take", get("Grabar capa"))
    result("detected", get("Nota detectada"))

    -- Keep recording a little: the worker commits the take within ~10 ms, and the
    -- recorded region must outlast the take for the export.
    sleep(1.0)
    Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
    if not waitFor(20, function() return not Session:transport_rolling() end) then
        fail("transport did not stop")
    end
    track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
    save("")
    result("saved", name)
else
    -- The restored "pattern" brings its loop length back (1 bar); no take may start
    -- because of anything restored.
    local barsBack = waitFor(10, function() return get("Compases") == 1 end)
    result("bars_after_reload", get("Compases"))
    local quiet = not waitFor(2, function() return get("Grabando") > 0.5 or get("Grabar capa") > 0.5 end)
    result("no_take_after_reload", quiet and barsBack)
    save("reopened")
    result("saved", "reopened")

    set("Tocar con voz", 0)
    set("Reproducir beat", 1)
    if not waitFor(5, function() return get("Tocar con voz") == 0 and get("Reproducir beat") == 1 end) then
        fail("playback settings did not reach the plug-in")
    end
    -- The loop clock runs only while playing; its position proves playback started.
    result("playing", waitFor(10, function() return get("Posicion") > 0 end))
    save("playback")

    -- The loop length the plug-in runs after the reload: the time between two wraps of
    -- its own "Posicion" output, on the transport's sample clock (rolling, not recording).
    Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
    if waitFor(20, function() return Session:transport_rolling() end) then
        local samples = loopSamples()
        if samples ~= nil then
            result("loop_samples_after_reload", samples)
        end
        Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
        waitFor(20, function() return not Session:transport_rolling() end)
    end
    result("saved", "playback")
end
