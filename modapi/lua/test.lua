-- test.lua - the assertion module and the runner of a mod's tests (qvhost test). Runs in
-- the mod's own state after the mod loaded; each test file is a task of its own, run one
-- after the other, with `test` in its environment (other globals are the mod's).
local h_where, h_record, h_begin, h_done, files = ...
local pcall, type, tostring, format = pcall, type, tostring, string.format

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
function test.wait_event(name, seconds, filter)
  seconds = seconds or 5
  local p = wait_event(name, filter, seconds)
  if p == nil then
    result(false, format("no '%s' event within %g s", tostring(name), seconds))
    return nil
  end
  result(true)
  return p
end

local mod_env = _ENV
local env_mt = { __index = mod_env }

task(function()
  for _, f in ipairs(files) do
    h_begin(f.name)
    local env = setmetatable({ test = test }, env_mt)
    local fn, err = load(f.text, "@" .. f.name, "t", env)
    if not fn then
      h_record(false, "", err)
    else
      local ok, e = pcall(fn)
      if not ok then h_record(false, "", tostring(e)) end
    end
  end
  h_done()
end)
