-- Makes the Ardour sessions in this folder with the plug-in as it was before "Seguir host"
-- existed (the bundles built at commit caa5d9c): ran once, by hand, with
--
--   ardour7-lua make_saved_session.lua SESSION_DIR NAME FORMAT    FORMAT is VST3 or LV2
--
-- (HOME, VST3_PATH and LV2_PATH as tests/hosts/hostlib.py's ardour_env sets them). A
-- 120 BPM session whose track "Voice" hears system:capture_1 (396.9 Hz) through input
-- monitoring, without recording any audio; the plug-in set away from its defaults
-- (1 bar at 110 BPM, gate -50 dB, quantize 60 %, key Re, major scale) records one take.
local dir, name, format = arg[1], arg[2], arg[3]

local function result(key, value)
    print(string.format("RESULT %s %s", key, tostring(value)))
end
local function fail(message)
    result("error", message)
    error(message)
end
local function waitFor(seconds, condition, step)
    step = step or 0.05
    for _ = 0, math.floor(seconds / step) do
        if condition() then
            return true
        end
        sleep(step)
    end
    return condition()
end

ARDOUR.config():set_hide_dummy_backend(false)
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Sine Wave 1K, 1/3 Oct")
if not create_session(dir, name, 48000) then
    fail("create_session failed")
end
ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)

local track = Session:new_audio_track(2, 2, nil, 1, "Voice", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, false):front()
track:input():disconnect_all(nil)
for c = 0, 1 do
    track:input():audio(c):connect("system:capture_1")
end
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
local pluginType = (format == "LV2") and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local insert = ARDOUR.LuaAPI.new_plugin(Session, "Brelwick Tindra", pluginType, "")
if insert:isnil() then
    fail("plug-in not found")
end
track:add_processor_by_index(insert, 0, nil, true)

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
local function get(label)
    return ARDOUR.LuaAPI.get_processor_param(insert, param[label])
end
local function set(label, value)
    if not ARDOUR.LuaAPI.set_processor_param(insert, param[label], value) then
        fail("cannot set " .. label)
    end
end

set("Compases", 1)
set("Tempo", 110)
set("Puerta", -50)
set("Ajustar ritmo", 60)
set("Tonica", 2)
set("Escala", 1)
set("Escuchar microfono", 0)
sleep(0.5)

Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
if not waitFor(20, function() return Session:transport_rolling() end) then
    fail("transport did not roll")
end
if not waitFor(10, function() return get("Entrada pico") > -40 end) then
    fail("the plug-in hears no input")
end
set("Grabar capa", 1)
result("take_started", waitFor(10, function() return get("Grabando") > 0.5 end, 0.005))
result("take_ended", waitFor(30, function() return get("Grabando") < 0.5 end, 0.005))
sleep(0.5)
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
waitFor(20, function() return not Session:transport_rolling() end)
if format == "LV2" then
    -- Ardour 7 keeps its own value of a control port the plug-in switched (README).
    set("Grabar capa", 0)
    sleep(0.3)
end
if Session:save_state("", false, false, false, false, false) ~= 0 then
    fail("save_state failed")
end
result("saved", name)
