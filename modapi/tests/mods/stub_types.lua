-- stub_types.lua: the values a live mod gets, compared with the types the stubs
-- give them. require('stubs') (written by the test from the description table)
-- returns funcs = {{name, results}}, events = {{name, payload}} and kinds (class ->
-- metatable name). Each function is called (with the arguments below, in a task)
-- and each result's type checked; each event's payload is checked against its
-- table type, fields the stubs do not name included. Logs "stub mismatch: ..." for
-- each difference, "stub call <name> checked", "stub event <name> checked".
local S = require('stubs')

-- ---- LuaLS type text -> a check ---------------------------------------------------

local function split_top(text, sep)
  local parts, depth, cur, quote = {}, 0, {}, false
  for i = 1, #text do
    local ch = text:sub(i, i)
    if ch == '"' then quote = not quote end
    if not quote then
      if ch == '{' or ch == '(' or ch == '[' then depth = depth + 1 end
      if ch == '}' or ch == ')' or ch == ']' then depth = depth - 1 end
    end
    if ch == sep and depth == 0 and not quote then
      parts[#parts + 1] = table.concat(cur)
      cur = {}
    else
      cur[#cur + 1] = ch
    end
  end
  parts[#parts + 1] = table.concat(cur)
  for i, p in ipairs(parts) do parts[i] = p:match('^%s*(.-)%s*$') end
  return parts
end

local function kind_of(v)
  local mt = getmetatable(v)
  return type(mt) == 'table' and rawget(mt, '__name') or nil
end

local check  -- (type text, value) -> nil when it fits, else why not

local function check_table(text, v)
  if type(v) ~= 'table' then return 'a ' .. type(v) end
  local body = text:sub(2, -2)
  local named = {}
  for _, f in ipairs(split_top(body, ',')) do
    if f ~= '' then
      local name, t = f:match('^([%w_]+)%s*:%s*(.+)$')
      named[name] = t
      local why = check(t, v[name])
      if why then return 'field ' .. name .. ': ' .. why end
    end
  end
  for k in pairs(v) do
    if not named[k] then return 'field ' .. tostring(k) .. ' is not in the stubs' end
  end
end

local simple = {
  any = function() return true end,
  ['nil'] = function(v) return v == nil end,
  boolean = function(v) return type(v) == 'boolean' end,
  ['true'] = function(v) return v == true end,
  integer = function(v) return math.type(v) == 'integer' end,
  number = function(v) return type(v) == 'number' end,
  string = function(v) return type(v) == 'string' end,
  table = function(v) return type(v) == 'table' end,
  ['function'] = function(v) return type(v) == 'function' end,
  thread = function(v) return type(v) == 'thread' end,
  ['qb.Name'] = function(v) return type(v) == 'string' or math.type(v) == 'integer' or kind_of(v) == 'qb.key' end,
  ['qb.Value'] = function(v) return v ~= nil and type(v) ~= 'function' and type(v) ~= 'thread' end,
  ['qb.Handle'] = function(v) return type(v) == 'table' and type(v.done) == 'boolean' end,
  ['events.Handle'] = function(v) return type(v) == 'table' end,
}

check = function(text, v)
  local alts = split_top(text, '|')
  if #alts > 1 then
    local whys = {}
    for _, a in ipairs(alts) do
      local why = check(a, v)
      if not why then return nil end
      whys[#whys + 1] = why
    end
    return table.concat(whys, ' / ')
  end
  if text:sub(-1) == '?' then
    if v == nil then return nil end
    return check(text:sub(1, -2), v)
  end
  if text:sub(-2) == '[]' then
    if type(v) ~= 'table' then return 'a ' .. type(v) .. ', not an array' end
    for i, item in ipairs(v) do
      local why = check(text:sub(1, -3), item)
      if why then return 'item ' .. i .. ': ' .. why end
    end
    return nil
  end
  if text:sub(1, 1) == '{' then return check_table(text, v) end
  local ok
  if text:sub(1, 1) == '"' then ok = v == text:sub(2, -2)
  elseif text:sub(1, 4) == 'fun(' then ok = type(v) == 'function'
  elseif simple[text] then ok = simple[text](v)
  elseif S.kinds[text] then ok = kind_of(v) == S.kinds[text]
  else return 'the stubs name an unknown type ' .. text end
  if ok then return nil end
  return (kind_of(v) or math.type(v) or type(v)) .. ' ' .. tostring(v) .. ', not ' .. text
end

local mismatches = 0
local function mismatch(msg)
  mismatches = mismatches + 1
  log.error('stub mismatch: ' .. msg)
end

-- ---- calls ------------------------------------------------------------------------

local obj  -- the skater object, for the guest memory functions
local vec = qb.vec(1, 2, 3)
local vec_mt = getmetatable(vec)
local function same_u32(a) return a, mem.u32(a) end
local function same_f32(a) return a, mem.f32(a) end

-- arguments for the functions that take any (a function: evaluated at call time)
local args = {
  ['qb.key'] = { 'Skater' }, ['qb.is'] = { 'a', 'A' }, ['qb.vec'] = { 1, 2, 3 }, ['qb.pair'] = { 1, 2 },
  ['qb.float'] = { 1 }, ['qb.wstr'] = { 'x' }, ['qb.global'] = { 'Skater' }, ['qb.exists'] = { 'load_level' },
  ['qb.get_global'] = { 'load_level' }, ['qb.set_global'] = { 'stub_int', 2 },
  ['qb.get_field'] = { 'skater_physics', 'Skater_Max_Speed' },
  ['qb.set_field'] = { 'skater_physics', 'Skater_Max_Speed', 10 },
  ['qb.register'] = { 'StubCheckFn', function() end }, ['qb.override'] = { 'StubCheckFn', function() end },
  ['qb.script'] = { 'stub_check_script', { 'StubCheckFn' } },
  ['qb.call'] = { 'StubCheckFn' }, ['qb.call_on'] = { 'Skater', 'StubCheckFn' }, ['qb.spawn'] = { 'StubCheckFn' },
  ['vec_mt.dist'] = { vec }, ['vec_mt.dot'] = { vec },
  ['mod.read'] = { 'mod.json' }, ['mod.json'] = { 'mod.json' }, ['mod.list'] = { '.' },
  ['mod.export'] = { 'stub_check', function() end }, ['mod.call'] = { 'nobody', 'x' },
  ['json.encode'] = { { a = 1 } }, ['json.decode'] = { '{"a": [1]}' },
  ['save.get'] = { 'k', 1 }, ['save.set'] = { 'k', 2 },
  ['mem.u8'] = function() return obj end, ['mem.u16'] = function() return obj end,
  ['mem.u32'] = function() return obj end, ['mem.s32'] = function() return obj end,
  ['mem.f32'] = function() return obj + 112 end, ['mem.f64'] = function() return obj + 112 end,
  ['mem.vec'] = function() return obj + 112 end, ['mem.cstr'] = function() return obj, 4 end,
  ['mem.write_u8'] = function() return obj, mem.u8(obj) end,
  ['mem.write_u16'] = function() return obj, mem.u16(obj) end,
  ['mem.write_u32'] = function() return same_u32(obj) end,
  ['mem.write_f32'] = function() return same_f32(obj + 112) end,
  ['mem.write_vec'] = function() return obj + 112, mem.vec(obj + 112) end,
  ['log.info'] = { 'stub' }, ['log.warn'] = { 'stub' }, ['log.error'] = { 'stub check: an error line' },
  ['livelink.emit'] = { 'stub', { a = 1 } },
  ['skater.set_score'] = function() return (skater.score() or { total = 0 }).total end,
  ['skater.add_score'] = { 0 },
  ['skater.teleport'] = function() return skater.pos() end, ['skater.to_node'] = { 'TRG_Restart' },
  ['skater.physics.get'] = { 'Skater_Max_Speed' }, ['skater.physics.set'] = { 'Skater_Max_Speed', 10 },
  ['events.on'] = { 'stub', function() end }, ['events.once'] = { 'stub', function() end },
  ['events.off'] = function() return events.on('stub', function() end) end, ['events.emit'] = { 'stub_none' },
  ['events.define'] = { 'stub_derived', 'stub', function(p) return p end },
  ['task'] = { function() end }, ['wait'] = { 0 }, ['wait_frames'] = { 1 },
  ['wait_until'] = { function() return true end }, ['wait_event'] = { 'frame', nil, 1 },
  ['require'] = { 'stubs' }, ['print'] = { 'stub' },
  ['hud.message'] = { 'stub' }, ['hud.dialog'] = { { title = 't', text = 'x', buttons = {} } },
  ['hud.speech'] = { 'stub' }, ['sound.play'] = { 'stub' }, ['sound.stop'] = { 'stub' },
  ['sound.music_volume'] = { 1 },
  ['goals.start'] = { 'goal_a' }, ['goals.stop'] = { 'goal_a' }, ['goals.unlock'] = { 'goal_a' },
  ['goals.lock'] = { 'goal_a' }, ['goals.won'] = { 'goal_a' }, ['goals.exists'] = { 'goal_a' },
  ['goals.active'] = { 'goal_a' }, ['goals.config'] = { 'goal_a' },
  ['world.create'] = { 'stub' }, ['world.kill'] = { 'stub' }, ['world.exists'] = { 'stub' },
  ['world.node_flag'] = { 'stub', true }, ['world.global_flag'] = { 'stub', true },
  ['camera.play'] = { 'stub' }, ['camera.look'] = { {} },
  ['input.held'] = { 'x' }, ['input.watch'] = { { 'x' } },
}

-- what raises in this game, as its description says
local raises = { ['goals.lock'] = "no QB script or CFunction named 'qvq_goal_lock'" }

local function lookup(name)
  if name:sub(1, 7) == 'vec_mt.' then
    local m = vec_mt[name:sub(8)]
    return m and function(...) return m(vec, ...) end
  end
  local v = _G
  for part in name:gmatch('[^.]+') do
    if type(v) ~= 'table' then return nil end
    v = v[part]
  end
  return v
end

local function check_call(d)
  local fn = lookup(d.name)
  if type(fn) ~= 'function' then return mismatch(d.name .. ' is not a function in a mod') end
  local a = args[d.name] or {}
  if type(a) == 'function' then a = table.pack(a()) else a = table.pack(table.unpack(a)) end
  local res = table.pack(pcall(fn, table.unpack(a, 1, a.n)))
  if raises[d.name] then
    if res[1] or not tostring(res[2]):find(raises[d.name], 1, true) then
      return mismatch(d.name .. ' did not raise ' .. raises[d.name])
    end
    return log.info('stub call ' .. d.name .. ' checked')
  end
  if not res[1] then return mismatch(d.name .. ' raised: ' .. tostring(res[2])) end
  local want = d.results == '' and {} or split_top(d.results, ';')
  if #want == 0 and res.n > 1 then
    return mismatch(d.name .. ' returned ' .. (res.n - 1) .. ' values; the stubs say none')
  end
  for i, t in ipairs(want) do
    local why = check(t, res[i + 1])
    if why then return mismatch(d.name .. ' result ' .. i .. ': ' .. why .. ' (stubs: ' .. d.results .. ')') end
  end
  log.info('stub call ' .. d.name .. ' checked')
end

-- ---- events -----------------------------------------------------------------------

for _, e in ipairs(S.events) do
  events.on(e.name, function(p)
    if e.seen then return end
    e.seen = true
    local why = check(e.payload, p)
    if why then mismatch('event ' .. e.name .. ': ' .. why .. ' (stubs: ' .. e.payload .. ')')
    else log.info('stub event ' .. e.name .. ' checked') end
  end)
end

task(function()
  wait_event('level_ready')
  wait_frames(2)
  obj = skater.object()
  for _, d in ipairs(S.funcs) do check_call(d) end
  log.info('stub check done: ' .. mismatches .. ' mismatches')
end)
