-- lib_game.lua: gameplay helpers for every mod, built on the public API:
-- vectors, named gameplay events, level and zone queries, skater helpers,
-- the trick guard, hud, sound, goals, world, camera and pad input.
local key, exists, get_global, get_field, set_field = qb.key, qb.exists, qb.get_global, qb.get_field, qb.set_field
local call, spawn = qb.call, qb.spawn
local define = events.define

-- ---- known names ---------------------------------------------------------------

for _, n in ipairs({
  "level", "level_structure", "load_script", "state", "Name", "id", "text", "title", "score", "goal", "goal_id",
  "goal_beaten", "params", "Type", "type", "Pos", "pos", "Quat", "time", "Skater", "skater", "object", "objID",
  "Ped", "profile", "anim", "Anim", "zone", "pak_name", "pak_string_name", "structure_name", "level_name", "func",
  "GapID", "gap_text", "spot", "new_rank", "old_rank", "choice", "x", "y", "z", "vel_x", "vel_y", "vel_z",
  "TotalScore", "scorepot", "LastScoreLanded", "stance", "trick_name", "latest_trick", "result", "flag",
  "uistate_gameplay", "uistate_pausemenu", "fired_by_id", "data", "display_name", "ped_id", "activation_script",
  "pad_choose_script", "pad_choose_params", "buttons", "Element", "array_size", "goal_info", "nodename", "position",
}) do key(n) end
for _, z in ipairs({
  "z_houses", "z_shops", "z_outschool", "z_inschool", "z_cretepark", "z_factory", "z_ghetto", "z_center",
  "z_training", "z_skateshop", "z_bedroom", "z_carnival", "z_slums", "z_fdr", "z_lansdowne", "z_pier", "z_bowl",
  "z_downtown", "z_suburb", "z_park", "z_school",
}) do key(z) key("load_" .. z) end

-- ---- vectors -------------------------------------------------------------------

local vec_mt = getmetatable(qb.vec(0, 0, 0))
local vec = qb.vec
vec_mt.__index = vec_mt
vec_mt.__add = function(a, b) return vec(a.x + b.x, a.y + b.y, a.z + b.z) end
vec_mt.__sub = function(a, b) return vec(a.x - b.x, a.y - b.y, a.z - b.z) end
vec_mt.__mul = function(a, b)
  if type(a) == "number" then a, b = b, a end
  return vec(a.x * b, a.y * b, a.z * b)
end
vec_mt.__unm = function(a) return vec(-a.x, -a.y, -a.z) end
function vec_mt.len(a) return math.sqrt(a.x * a.x + a.y * a.y + a.z * a.z) end
function vec_mt.dist(a, b) return (a - b):len() end
function vec_mt.dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z end
function vec_mt.unpack(a) return a.x, a.y, a.z end

-- ---- named events --------------------------------------------------------------

local function mine(p)
  local id = skater.id()
  local src = p and p.source
  return id == nil or src == nil or src.key == 0 or src == id
end

local function state_event(name, src)
  define(name, src, function(p) if mine(p) then return { pos = skater.pos() } end end)
end
for _, s in ipairs({ "Rail", "Manual", "Lip", "Air", "Wall", "Ground" }) do
  local low = s:lower()
  local n = low == "rail" and "grind" or low
  state_event(n .. "_start", "event:SkaterEnter" .. s)
  state_event(n .. "_end", "event:SkaterExit" .. s)
end
define("combo_start", "event:SkaterEnterCombo", function() return {} end)
state_event("bail", "event:SkaterBailed")
state_event("landed", "event:SkaterLanded")

local combo_tricks = {}
define("combo", { "trick", "combo_end" }, function(p, src)
  if src == "trick" then
    combo_tricks[#combo_tricks + 1] = { name = p.name, points = p.points }
    return nil
  end
  p.tricks, combo_tricks = combo_tricks, {}
  p.pos = skater.pos()
  return p
end)
define("trick_landed", "combo", function(p) if p.landed then return p end end)

local function goal_payload(p, src)
  if src:find("qvq_", 1, true) then
    local data = p.data or {}
    return { goal = data.goal, params = data, kit = true }
  end
  return { goal = p.source, params = p.data }
end
define("goal_started", "event:goal_activate", goal_payload)
define("goal_completed", { "event:goal_win", "event:qvq_goal_won" }, goal_payload)
define("goal_failed", { "event:goal_lose", "event:qvq_goal_failed" }, goal_payload)
define("goal_quit", "event:qvq_goal_quit", goal_payload)
define("goal_ended", "event:GOAL_DEACTIVATE", function(p)
  local data = p.data or {}
  return { goal = p.source, won = data.goal_beaten == 1, params = data }
end)

define("level_loading", "script:load_level", function(p)
  local a = p.params
  return { level = a.level, name = a.Name, structure = a.structure_name, params = a }
end)
define("level_ready", "script:GameFlow_PlayRun", function() return {} end)
define("level_unload", "script:cleanup_before_changing_level", function() return {} end)
define("zone_loaded", "script:Zones_PakMan_Init", function(p)
  local a = p.params
  local zone = a.pak_string_name
  if zone == nil and a.pak_name ~= nil then zone = tostring(a.pak_name) end
  return { zone = zone, pak = a.pak_name }
end)
define("zone_unloaded", "script:Zones_PakMan_DeInit", function(p) return { params = p.params } end)
define("menu", "script:Fsm_Set", function(p) return { state = p.params.state } end)
for name, script in pairs({
  ped_near = "ped_speech_got_trigger", ped_talk = "ped_speech_accept2", speech_box = "create_speech_box",
  secret_spot = "secret_spot_found", gap_first = "got_gap_for_first_time", rank_up = "ui_rank_up_message",
}) do
  define(name, "script:" .. script, function(p) return p.params end)
end
define("career", "cfunc:CareerFunc", function(p)
  return { func = p.params.func, params = p.params, result = p.result }
end)
define("game_saved", "cfunc:SaveToMemoryCard", function(p) return { ok = p.result, params = p.params } end)
define("game_loaded", "cfunc:LoadFromMemoryCard", function(p) return { ok = p.result, params = p.params } end)

-- ---- game ----------------------------------------------------------------------

function game.level()
  local r = call("GetCurrentLevel")
  if not r then return nil end
  return r.level, r.level_structure
end

function game.zone()
  local level = game.level()
  if level == nil then return nil end
  local name = tostring(level)
  if name:sub(1, 1) == "#" then
    local list = get_global("ZoneList")
    if type(list) == "table" then
      for _, z in ipairs(list) do key("load_" .. tostring(z)) end
    end
    name = tostring(level)
  end
  if name:sub(1, 5) == "load_" then return name:sub(6) end
  return name
end

-- ---- skater ----------------------------------------------------------------------

function skater.teleport(pos) return call("Obj_SetPosition", { position = pos }, "Skater") end
function skater.to_node(node) return call("TeleportSkaterToNode", { nodename = key(node) }, "Skater") end
function skater.stance()
  local _, ok = call("flipped", nil, "Skater")
  return ok and "goofy" or "regular"
end
skater.physics = {
  get = function(name) return get_field("skater_physics", name) end,
  set = function(name, v) return set_field("skater_physics", name, v) end,
}

-- ---- trick guard -------------------------------------------------------------------

local manual_members = { "struct", "string", "base_anim", "back_anim", "forward_anim", "crouch_anim", "fast_anim",
  "slow_anim", "land_anim", "range_anim", "trans_anim", "transitions", "turn_left", "turn_right" }
local guard = {}
local function trick(name, anim_data, members, req)
  guard[key(name).key] = { name = name, anim_data = anim_data, members = members, params = req }
  for _, m in ipairs(members) do key(m) end
end
trick("GrabTrick", "required", { "struct", "takeoff_init", "takeoff_idle", "takeoff_out", "apex_init", "apex_idle",
  "apex_out", "land_init", "land_idle", "land_out", "spin_look", "spin_left", "spin_right", "BlendInTime",
  "BlendInCurve", "BlendOutTime", "BlendOutCurve" }, { "Name", "score" })
trick("fliptrick", "flip", { "struct", "tricktakeoff_anim", "trickapex_anim", "trickland_anim" }, { "Name", "score" })
trick("InvertTrick", "required", { "struct", "init_anim", "out_anim" }, { "Name", "score" })
trick("manual", "optional", manual_members, {})
trick("NoseManual", "optional", manual_members, {})
trick("Flatland", "optional", manual_members, {})
trick("ManualFlip", "optional", { "anim", "balance_blend_time", "balance_blend_curve", "slope_blend_time",
  "slope_blend_curve" }, {})
local goto_keys = { [key("MakeSkaterGoto").key] = "MakeSkaterGoto", [key("MakeSkaterGosub").key] = "MakeSkaterGosub" }
local global_mt = getmetatable(qb.global("Skater"))
local warned = {}

local function key_of(v)
  local ok, k = pcall(key, v)
  if ok and k then return k.key end
end

-- The reason a trick call would hang the game, or nil.
local function check_trick(t, p, place)
  p = type(p) == "table" and p or {}
  for _, r in ipairs(t.params) do
    if p[r] == nil then return t.name .. " needs param '" .. r .. "'" end
  end
  if t.params[1] then
    if type(p.score) ~= "number" then return "param 'score' must be a number" end
    if type(p.Name) ~= "string" and type(p.Name) ~= "table" then return "param 'Name' must be text (qb.wstr)" end
  end
  local ad = p.AnimData
  if ad == nil then
    if t.anim_data == "required" then return t.name .. " needs param 'AnimData'" end
    if t.anim_data == "flip" and p.anim == nil then return t.name .. " needs param 'AnimData' (or 'anim')" end
    return nil
  end
  if t.anim_data == "optional" then return nil end
  if type(ad) == "table" and getmetatable(ad) == global_mt then
    local name = tostring(key(ad.k))
    if exists(ad.k) ~= "struct" then return "AnimData = qb.global(" .. name .. "): no such struct global" end
    for _, m in ipairs(t.members) do
      if not pcall(get_field, ad.k, m) then return "AnimData " .. name .. " has no member '" .. m .. "'" end
    end
    return nil
  end
  if type(ad) ~= "table" then return "AnimData must be qb.global(\"" .. t.name .. "_Data\") (or a struct table)" end
  for _, m in ipairs(t.members) do
    if ad[m] == nil then
      return "AnimData is missing member '" .. m .. "' (" .. t.name .. " needs: " .. table.concat(t.members, " ") .. ")"
    end
  end
  if not warned[t.name] then
    warned[t.name] = true
    log.warn(place .. ": AnimData is a Lua copy; arrays lose their element types on the way back. "
      .. "Use qb.global(\"" .. t.name .. "_Data\").")
  end
  return nil
end

local function guard_call(name, params)
  local k = key_of(name)
  if not k then return end
  local t, p = guard[k], params
  local place
  if t then
    place = "qb.call(" .. t.name .. ")"
  elseif goto_keys[k] and type(params) == "table" then
    local tk = key_of(params[1])
    t = tk and guard[tk]
    if not t then return end
    place = "qb.call(" .. goto_keys[k] .. " " .. t.name .. ")"
    p = params.params
  else
    return
  end
  local why = check_trick(t, p, place)
  if why then
    error(string.format("%s: %s -- not called (the game would hang). Pass the game's data by reference: "
      .. "AnimData = qb.global(\"%s_Data\")", place, why, t.name), 3)
  end
end

function qb.call(name, params, object)
  guard_call(name, params)
  return call(name, params, object)
end
function qb.spawn(name, params, object)
  guard_call(name, params)
  return spawn(name, params, object)
end

-- ---- hud -------------------------------------------------------------------------

local wstr, float = qb.wstr, qb.float
local msg_n = 0
hud = {}
function hud.message(text, o)
  o = o or {}
  local id = o.id and key(o.id) or key("modapi_msg_" .. mod.id .. "_" .. msg_n)
  msg_n = (msg_n + 1) % 8
  return qb.call("create_panel_message", {
    text = wstr(tostring(text)), id = id, time = o.time or 2500, Pos = o.pos, scale = float(o.scale or 0.5),
    rgba = o.rgba, style = o.style and key(o.style) or nil,
  })
end

local dialog_fns
local dialog_name = "modapi_dialog_" .. mod.id
function hud.dialog(o)
  o = o or {}
  if not dialog_fns then
    dialog_fns = {}
    qb.register(dialog_name, function(params)
      local fns = dialog_fns
      dialog_fns = {}
      qb.call("dialog_box_exit")
      local fn = fns[params.choice]
      if fn then fn() end
      return true
    end)
  end
  local list = o.buttons or { { text = "OK" } }
  local buttons = {}
  dialog_fns = {}
  for i, b in ipairs(list) do
    dialog_fns[i] = b.fn
    buttons[i] = { text = wstr(b.text or "OK"), pad_choose_script = key(dialog_name),
      pad_choose_params = { choice = i } }
  end
  return qb.call("create_dialog_box", {
    title = wstr(o.title or mod.name), text = wstr(o.text or ""), buttons = buttons, no_helper_text = true,
  })
end
function hud.close_dialog() return qb.call("dialog_box_exit") end
function hud.speech(text, o)
  o = o or {}
  return qb.call("create_speech_box", {
    text = wstr(tostring(text)), anchor_id = o.anchor and key(o.anchor) or nil,
    no_pad_choose = o.no_pad_choose and true or nil, no_pad_start = true,
  })
end
function hud.close_speech() return qb.call("speech_box_exit") end

-- ---- sound -----------------------------------------------------------------------

sound = {}
function sound.play(name, o)
  o = o or {}
  return qb.call("PlaySound", { key(name), vol = o.vol, pitch = o.pitch })
end
function sound.stop(name) return qb.call("StopSound", { key(name) }) end
function sound.music_volume(v) return qb.call("SetMusicVolume", { vol = v }) end
function sound.skip_track() return qb.call("SkipMusicTrack") end

-- ---- goals -----------------------------------------------------------------------

goals = {}
local function kit() return exists("qvq_goal_start") == "script" end
local function ok_of(name, id)
  local _, ok = qb.call(name, { goal = key(id) })
  return ok
end
function goals.start(id) return qb.call(kit() and "qvq_goal_start" or "GMan_ActivateGoal", { goal = key(id) }) end
function goals.stop(id) return qb.call("GMan_DeactivateGoal", { goal = key(id) }) end
function goals.unlock(id) return qb.call(kit() and "qvq_goal_unlock" or "GMan_UnlockGoal", { goal = key(id) }) end
function goals.lock(id) return qb.call("qvq_goal_lock", { goal = key(id) }) end
function goals.won(id) return ok_of("GMan_HasWonGoal", id) end
function goals.exists(id) return ok_of("GMan_GoalExists", id) end
function goals.active(id)
  if id ~= nil then return ok_of("GMan_GoalIsActive", id) end
  local r = qb.call("GMan_GetCurrentActiveGoalId")
  return r and r.goal_id
end
function goals.list() return get_global("qvq_goal_ids") or {} end
function goals.config(id)
  local cfg = get_global("qvq_goal_cfg")
  return type(cfg) == "table" and cfg[tostring(key(id))] or nil
end
local results = { "won", "failed", "quit" }
function goals.last_result()
  return { goal = get_global("qvq_last_goal"), result = results[get_global("qvq_last_result")],
    serial = get_global("qvq_result_serial") }
end

-- ---- world -----------------------------------------------------------------------

world = {}
function world.create(node) return qb.call("Create", { Name = key(node) }) end
function world.kill(node) return qb.call("Kill", { Name = key(node) }) end
function world.exists(id)
  local _, ok = qb.call("ObjectExists", { id = key(id) })
  return ok
end
function world.node_flag(flag, on) return qb.call("ChangeNodeFlag", { key(flag), on and 1 or 0 }) end
function world.global_flag(flag, on)
  if on == nil then
    local _, ok = qb.call("GetGlobalFlag", { flag = key(flag) })
    return ok
  end
  return qb.call(on and "SetGlobalFlag" or "UnSetGlobalFlag", { flag = key(flag) })
end

-- ---- camera ----------------------------------------------------------------------

camera = {}
local cam_n = 0
local cam_prefix = "modapi_camctl_" .. mod.id:gsub("[^%w_]", "_") .. "_"
function camera.play(name, params)
  local p = {}
  for k, v in pairs(params or {}) do p[k] = v end
  p.Name = key(name)
  return qb.spawn("PlayIGCCam", p)
end
function camera.stop(name) return qb.call("KillSkaterCamAnim", { Name = key(name or "modapi_cam") }) end
function camera.look(o)
  o = o or {}
  local ctl = cam_prefix .. cam_n
  cam_n = (cam_n + 1) % 2
  qb.script(ctl, {
    { "CCam_DoMorph", { LockTo = key("world"), Pos = o.pos, LookAt = key(o.at or "Skater"), FOV = o.fov or 72,
      time = o.time and float(o.time) or nil } },
    { "CCam_WaitMorph" },
  })
  return qb.spawn("PlayIGCCam", { Name = key(o.name or "modapi_cam"), ControlScript = key(ctl),
    play_hold = o.hold ~= false })
end

-- ---- input -----------------------------------------------------------------------

input = {}
local watched, held_now = {}, {}
function input.held(button)
  local _, ok = qb.call("Held", { key(button) }, "Skater")
  return ok == true
end
function input.watch(list)
  if type(list) ~= "table" then list = { list } end
  for _, b in ipairs(list) do watched[#watched + 1] = b end
end
define("button", "frame", function()
  if not skater.exists() then return nil end
  for _, b in ipairs(watched) do
    local now = input.held(b)
    if now ~= (held_now[b] or false) then
      held_now[b] = now
      events.emit("button", { button = b, down = now })
    end
  end
  return nil
end)
