-- test.lua - the assertion module and the runner of a mod's tests (qvhost test). Runs in
-- the mod's own state after the mod loaded and returns the runner: the host starts each
-- test file as a task of its own (runner.start) and watches it every frame (runner.poll),
-- so a file that the time limit stops ends there and the next one runs. `test` is in a
-- test file's environment; its other globals are the mod's.
local h_where, h_record, h_error, h_case_begin, h_case_end, h_skip = ...
local pcall, type, tostring, format = pcall, type, tostring, string.format
local co_status = coroutine.status

local function show(v, depth)
  if type(v) == "string" then return format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  depth = depth or 0
  if depth >= 3 then return "{...}" end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for i, k in ipairs(keys) do
    if i > 20 then parts[#parts + 1] = "..." break end
    local key = type(k) == "string" and k:match("^[%a_][%w_]*$") and k or "[" .. show(k, depth + 1) .. "]"
    parts[#parts + 1] = key .. " = " .. show(v[k], depth + 1)
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end

-- Deep equality of plain values and tables (keys and values both ways).
local function same(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do
    if not same(v, b[k], seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

-- Level 3 is the test code that called the assertion: no assertion may end in a tail
-- call (it takes the assertion's frame off the stack), hence "return (result(...))".
local function result(ok, msg)
  h_record(ok, h_where(3), msg)
  return ok
end

local test = {}

function test.eq(actual, expected, msg)
  if same(actual, expected) then return (result(true)) end
  return (result(false, (msg and msg .. ": " or "") .. "expected " .. show(expected) .. ", got " .. show(actual)))
end

function test.near(actual, expected, tolerance, msg)
  tolerance = tolerance or 1e-6
  if type(actual) == "number" and type(expected) == "number" and math.abs(actual - expected) <= tolerance then
    return (result(true))
  end
  return (result(false, (msg and msg .. ": " or "") .. "expected " .. show(expected) .. " within " ..
    tostring(tolerance) .. ", got " .. show(actual)))
end

function test.is_true(v, msg)
  if v then return (result(true)) end
  return (result(false, msg or ("expected a true value, got " .. show(v))))
end

-- fn must raise; with a pattern, the message must contain it (plain text).
function test.raises(fn, pattern, msg)
  local ok, err = pcall(fn)
  if ok then return (result(false, msg or "expected an error, none was raised")) end
  err = tostring(err)
  if pattern and not err:find(pattern, 1, true) then
    local prefix = msg and msg .. ": " or ""
    return (result(false, prefix .. "error " .. show(err) .. " does not contain " .. show(pattern)))
  end
  result(true)
  return err
end

-- Waits (advancing frames) for the event; its payload, or nil with a failure after seconds.
-- The arguments are in wait_event's order; (name, seconds, filter) works as well.
function test.wait_event(name, filter, seconds)
  if type(filter) == "number" then filter, seconds = seconds, filter end
  seconds = seconds or 5
  local p = wait_event(name, filter, seconds)
  if p == nil then
    result(false, format("no '%s' event within %g s", tostring(name), seconds))
    return nil
  end
  result(true)
  return p
end

-- A named case: its assertions and errors are its own; an error ends the case, not the
-- file. With `--only`, a case whose name (and file) does not match is not run.
function test.case(name, fn)
  if type(name) ~= "string" or type(fn) ~= "function" then error("test.case(name, fn)", 2) end
  local run = h_case_begin(name, h_where(2))
  if not run then return end
  local ok, err = pcall(fn)
  if not ok then h_error(tostring(err)) end
  if run == true then h_case_end() end
end

-- A case that is not run, with the reason.
function test.skip(name, why)
  if type(name) ~= "string" then error("test.skip(name, why)", 2) end
  h_skip(name, why ~= nil and tostring(why) or "", h_where(2))
end

local mod_env = _ENV
local env_mt = { __index = mod_env }
local function start(name, text)
  local env = setmetatable({ test = test }, env_mt)
  local fn, err = load(text, "@" .. name, "t", env)
  local state = { finished = false }
  state.task = task(function()
    if not fn then
      h_error(err)
    else
      local ok, e = pcall(fn)
      if not ok then h_error(tostring(e)) end
    end
    state.finished = true
  end)
  return state
end

local function poll(state)
  if state.finished then return "done" end
  if state.task.dead or co_status(state.task.co) == "dead" then return "dead" end
  return "running"
end

return { start = start, poll = poll }
