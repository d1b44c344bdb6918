-- prelude.lua: events, tasks, waiting, qb.call / qb.spawn, require, print and
-- mod.export for every mod. Runs before the mod's scripts with the host table
-- { listen, error, print, find_module, qb_call } as its argument.
local host = ...
local h_listen, h_error, h_print, h_find, h_qb_call, h_lap, h_waits, h_changed =
  host.listen, host.error, host.print, host.find_module, host.qb_call, host.lap, host.waits, host.changed

local traceback = debug.traceback
local xpcall = xpcall
local co_create, co_resume, co_status, co_running, co_yield =
  coroutine.create, coroutine.resume, coroutine.status, coroutine.running, coroutine.yield

local handlers = {}   -- name -> list of {fn, name}
local derived = {}    -- name -> {sources, fn, refs, hs}
local waiting = {}    -- name -> list of tasks
local polled = {}     -- tasks checked each tick
local calls = {}      -- call id -> task
local spawned = setmetatable({}, { __mode = "v" })
local now, frame = game.time(), game.frame()  -- until the first tick: waits begun at load count from now
local loaded, loading = {}, {}
local exports = {}
local by_co = setmetatable({}, { __mode = "kv" })  -- coroutine -> task (held by the lists while it waits)
-- [1]: true while a frame's turn runs the tick (the host tells a stop there from one
-- in a handler); [2]: true while tasks are polled, else nil (the host runs the tick
-- only then)
local turn = { false }

local function normalise(name)
  local prefix = name:match("^(%a+):")
  if prefix then
    local p = prefix:lower()
    if p == "script" or p == "cfunc" or p == "event" then return name:lower() end
  end
  return name
end

local function report(err) h_error(err) end

-- argument and context checks: the error names the caller's line
local function check(ok, msg)
  if not ok then error(msg, 3) end
end

local function on_error(e) return traceback(tostring(e), 2) end
local function pcall_tb(fn, ...)
  return xpcall(fn, on_error, ...)
end

-- Handler lists are never changed in place: a dispatch walks the list it found,
-- so handlers added during it do not run and removed ones still do. The host is
-- told before a list is replaced (it keeps the lists it last used).
local function add_handler(name, rec)
  local old = handlers[name]
  local list = {}
  if old then for i = 1, #old do list[i] = old[i] end end
  list[#list + 1] = rec
  h_changed()
  handlers[name] = list
end

local function remove_handler(name, rec)
  local old = handlers[name]
  if not old then return false end
  for i = #old, 1, -1 do
    if old[i] == rec then
      local list = {}
      for j = 1, #old do if j ~= i then list[#list + 1] = old[j] end end
      h_changed()
      handlers[name] = list
      return true
    end
  end
  return false
end

local acquire, release, resume_task

local function remove_from(list, item)
  if not list then return end
  for i = #list, 1, -1 do
    if list[i] == item then table.remove(list, i) return end
  end
end

-- the tasks waiting for the event, after its handlers
local function resume_waiting(name, payload)
  local w = waiting[name]
  if w then
    waiting[name] = nil
    local kept = {}
    for i = 1, #w do
      local t = w[i]
      if not t.dead then
        local req = t.req
        if not req or not req.filter or req.filter(payload) then
          t.req = nil
          resume_task(t, payload)
        else
          kept[#kept + 1] = t
        end
      end
    end
    if #kept > 0 then
      local now_list = waiting[name] or {}
      for i = 1, #kept do now_list[#now_list + 1] = kept[i] end
      waiting[name] = now_list
    end
  end
end

local function dispatch(name, payload)
  local list = handlers[name]
  if list then
    for i = 1, #list do
      local ok, err = xpcall(list[i].fn, on_error, payload)
      if not ok then report(err) end
    end
  end
  resume_waiting(name, payload)
end

-- via: the event the mod itself listens to, for which this one is a source (the
-- profile shows the time under that name)
acquire = function(name, via)
  h_listen(name, 1, via)
  local d = derived[name]
  if not d then return end
  d.refs = d.refs + 1
  if d.refs > 1 then return end
  d.hs = {}
  for _, src in ipairs(d.sources) do
    local s = normalise(src)
    local rec = {
      name = s,
      fn = function(payload)
        local ok, res = pcall_tb(d.fn, payload, s)
        if not ok then report(res) elseif res ~= nil then dispatch(name, res) end
      end,
    }
    add_handler(s, rec)
    d.hs[#d.hs + 1] = rec
    acquire(s, via or name)
  end
end

release = function(name)
  h_listen(name, -1)
  local d = derived[name]
  if not d or d.refs <= 0 then return end
  d.refs = d.refs - 1
  if d.refs > 0 then return end
  for _, rec in ipairs(d.hs or {}) do
    remove_handler(rec.name, rec)
    release(rec.name)
  end
  d.hs = nil
end

events = {}

function events.on(name, fn)
  check(type(name) == "string", "events.on: name must be a string")
  check(type(fn) == "function", "events.on: handler must be a function")
  name = normalise(name)
  local rec = { fn = fn, name = name }
  add_handler(name, rec)
  acquire(name)
  return rec
end

function events.off(h)
  if type(h) ~= "table" or not h.name then return false end
  if remove_handler(h.name, h) then
    release(h.name)
    return true
  end
  return false
end

function events.once(name, fn)
  check(type(name) == "string", "events.on: name must be a string")
  check(type(fn) == "function", "events.on: handler must be a function")
  local h
  h = events.on(name, function(...)
    events.off(h)
    return fn(...)
  end)
  return h
end

function events.emit(name, payload) dispatch(name, payload) end

function events.define(name, sources, fn)
  check(type(name) == "string" and type(fn) == "function", "events.define(name, sources, fn)")
  if type(sources) ~= "table" then sources = { sources } end
  name = normalise(name)
  local old = derived[name]
  local d = { sources = sources, fn = fn, refs = 0 }
  if old and old.refs > 0 then
    -- keep the listeners: move the installation over to the new definition
    local refs = old.refs
    for _ = 1, refs do release(name) h_listen(name, 1) end
    derived[name] = d
    for _ = 1, refs do h_listen(name, -1) acquire(name) end
  else
    derived[name] = d
  end
end

-- ---- tasks ------------------------------------------------------------------

local function schedule(t)
  local req = t.req
  if not req then return end
  if req.event then
    local w = waiting[req.event]
    if not w then
      h_waits()  -- before the list exists: the host looks for it from now on
      w = {}
      waiting[req.event] = w
    end
    w[#w + 1] = t
    if req.timeout then
      req.until_t = now + req.timeout
      t.polled = req
      polled[#polled + 1] = t
      turn[2] = true
    end
  elseif req.call then
    calls[req.call] = t
  else
    t.polled = req
    polled[#polled + 1] = t
    turn[2] = true
  end
end

resume_task = function(t, ...)
  local ok, res = co_resume(t.co, ...)
  if not ok then
    t.dead = true
    report(traceback(t.co, tostring(res)))
    return
  end
  if co_status(t.co) == "dead" then
    t.dead = true
    t.req = nil
    return
  end
  t.req = type(res) == "table" and res or {}
  schedule(t)
end

local function current_task()
  local co, main = co_running()
  if main then return nil end
  return by_co[co]
end

function task(fn, ...)
  check(type(fn) == "function", "task: expected a function")
  local t = { co = co_create(fn), dead = false }
  by_co[t.co] = t
  resume_task(t, ...)
  return t
end

function wait(seconds)
  check(current_task(), "wait() only works inside task(...)")
  if type(seconds) ~= "number" then seconds = 0 end
  co_yield({ until_t = now + seconds })
  return true
end

function wait_frames(n)
  check(current_task(), "wait_frames() only works inside task(...)")
  if type(n) ~= "number" then n = 1 end
  co_yield({ until_f = frame + math.max(1, math.floor(n)) })
  return true
end

function wait_until(cond, timeout)
  check(current_task(), "wait_until() only works inside task(...)")
  check(type(cond) == "function", "wait_until: expected a function")
  if cond() then return true end
  local req = { cond = cond }
  if type(timeout) == "number" then req.until_t = now + timeout end
  return co_yield(req)
end

function wait_event(name, filter, timeout)
  check(current_task(), "wait_event() only works inside task(...)")
  name = normalise(name)
  acquire(name)
  local req = { event = name, filter = filter }
  if type(timeout) == "number" then req.timeout = timeout end
  local payload = co_yield(req)
  release(name)
  return payload
end

-- ---- QB calls -------------------------------------------------------------------

function qb.call(name, params, object)
  local res, ok, id = h_qb_call(name, params, object, false)
  if id == nil then return res, ok end
  if current_task() then
    return co_yield({ call = id })
  end
  return nil, false, "pending"
end

function qb.call_on(object, name, params) return qb.call(name, params, object) end

local handle_mt = {}
handle_mt.__index = handle_mt
function handle_mt:wait()
  if self.done then return self.result, self.ok end
  check(current_task(), "handle:wait() only works inside task(...)")
  wait_until(function() return self.done end)
  return self.result, self.ok
end

function qb.spawn(name, params, object)
  local res, ok, id = h_qb_call(name, params, object, true)
  local hd = setmetatable({ done = false }, handle_mt)
  if id == nil then
    hd.done, hd.result, hd.ok = true, res, ok
  else
    hd.id = id
    spawned[id] = hd
  end
  return hd
end

-- ---- modules, print, exports ------------------------------------------------------

local env = _ENV
function require(name)
  check(type(name) == "string", "require: expected a module name")
  if loaded[name] ~= nil then return loaded[name] end
  check(not loading[name], "require: circular require of '" .. name .. "'")
  local text, chunk = h_find(name)
  if not text then error("module '" .. name .. "' not found (" .. tostring(chunk) .. ")", 2) end
  local f, err = load(text, "@" .. chunk, "t", env)
  if not f then error(err, 2) end
  loading[name] = true
  local ok, res = pcall(f, name)
  loading[name] = nil
  if not ok then error(res, 0) end
  if res == nil then res = true end
  loaded[name] = res
  return res
end

function print(...)
  local n = select("#", ...)
  local parts = {}
  for i = 1, n do parts[i] = tostring((select(i, ...))) end
  h_print(table.concat(parts, "\t"))
end

function mod.export(name, fn)
  check(type(name) == "string" and type(fn) == "function", "mod.export(name, fn)")
  exports[name] = fn
end

-- ---- entry points -------------------------------------------------------------------

__dispatch = dispatch

local function tick(_, f, t)
  now, frame = t, f
  if #polled == 0 then return end
  local list = polled
  polled = {}
  for i = 1, #list do
    local tk = list[i]
    local req = tk.req
    if tk.dead or not req or req ~= tk.polled then
      -- resumed meanwhile, or finished
    else
      local due, timed_out = false, false
      if req.until_f then
        due = frame >= req.until_f
      elseif req.cond then
        local ok, res = pcall_tb(req.cond)
        if not ok then
          report(res)
          tk.dead = true
        elseif res then
          due = true
        elseif req.until_t and now >= req.until_t then
          due, timed_out = true, true
        end
      elseif req.event then
        if req.until_t and now >= req.until_t then due, timed_out = true, true end
      elseif req.until_t then
        due = now >= req.until_t
      else
        due = true
      end
      if tk.dead then
        -- condition failed
      elseif due then
        if req.event then remove_from(waiting[req.event], tk) end
        tk.req = nil
        if timed_out then resume_task(tk, nil) else resume_task(tk, true) end
      else
        polled[#polled + 1] = tk
      end
    end
  end
  turn[2] = #polled > 0 or nil
end

__tick = tick

-- The tasks' part of a frame's turn; the host runs the "frame" handlers after it
-- in the same call. With no task polled the host only sets now and frame (the
-- upvalues of this function). h_lap ends the tasks' part (false: the mod is off
-- now) and starts the handlers' own time.
__turn = turn
function __frame(dt, f, t)
  if #polled > 0 then
    turn[1] = true
    tick(dt, f, t)
    turn[1] = false
    return h_lap()
  end
  now, frame = t, f
  return true
end

-- for the host's own dispatch of an event (each handler in its own protected call)
__handlers = handlers
__waiting = waiting
__resume_waiting = resume_waiting
__on_error = on_error

local function call_done(id, results, ok)
  local t = calls[id]
  if not t then return end
  calls[id] = nil
  if t.dead then return end
  t.req = nil
  resume_task(t, results, ok)
end

function __spawn_done(id, results, ok)
  local hd = spawned[id]
  if hd then
    hd.done, hd.result, hd.ok = true, results, ok
    spawned[id] = nil
  end
  call_done(id, results, ok)
end

__call_done = call_done

function __export(name)
  local f = exports[name]
  if f then return f end
  local v = env
  for part in name:gmatch("[^%.]+") do
    if type(v) ~= "table" then return nil end
    v = v[part]
  end
  if type(v) == "function" then return v end
  return nil
end
