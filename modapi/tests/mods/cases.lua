-- cases.lua: the edge cases of values, JSON, the API modules and the prelude as
-- a mod sees them. Each row is a function and its expected result, or err = the
-- expected error text ('@' stands for "scripts/main.lua:<line>"). A failing row
-- is logged as "case failed: <group> #<row>: ..."; the last line is
-- "<N> cases, <M> failed". Needs the globals and files made by host_test.cpp.
local total, failed, declared, open = 0, 0, 0, {}

local function show(v)
  if type(v) == 'string' then return string.format('%q', v) end
  if math.type(v) == 'float' then return string.format('%.17g (float)', v) end
  return tostring(v)
end

-- the values as text, so that rows can compare several results at once
local function list(...)
  local t = table.pack(...)
  for i = 1, t.n do t[i] = tostring(t[i]) end
  return table.concat(t, ',', 1, t.n)
end

local function same(a, b)
  if math.type(a) and math.type(b) then return a == b and math.type(a) == math.type(b) end
  return a == b
end

local function error_matches(got, want)
  local pat = want:gsub('[%^%$%(%)%%%.%[%]%*%+%-%?]', '%%%0')
  pat = pat:gsub('@', 'scripts/main%%.lua:%%d+')
  return tostring(got):find('^' .. pat .. '$') ~= nil
end

local function judge(name, row, ok, got)
  total = total + 1
  local bad
  if row.err then
    if ok then bad = 'no error; got ' .. show(got)
    elseif not error_matches(got, row.err) then bad = 'error ' .. show(tostring(got)) .. ', expected ' .. show(row.err) end
  elseif not ok then bad = 'error ' .. show(tostring(got))
  elseif not same(got, row[2]) then bad = 'got ' .. show(got) .. ', expected ' .. show(row[2]) end
  if bad then
    failed = failed + 1
    log.error('case failed: ' .. name .. ': ' .. bad)
  end
end

local groups = {}
local function group(name, rows, async) groups[#groups + 1] = { name = name, rows = rows, async = async } end

local function cycle() local t = {} t.self = t return t end
local function has_flag(t, name)
  for _, v in ipairs(t) do if qb.is(v, name) then return true end end
  return false
end

-- ---- values between Lua and QB ------------------------------------------------------
-- A Lua CFunction called through qb.call sees the parameters after the trip to
-- compiled bytes and a QB structure; its results come back through the caller.
local echoed
qb.register('CaseEcho', function(p) echoed = p end)
local function echo(params)
  echoed = nil
  local _, ok = qb.call('CaseEcho', params)
  assert(ok, 'CaseEcho answered false')
  return echoed
end
qb.register('CaseResults', function()
  return { count = 3, ok = true, off = false, ratio = 0.5, name = '#Skater', word = 'text', f = qb.float(1),
           w = qb.wstr('wide'), sub = { x = 1 } }
end)
qb.register('CaseVec', function() return { pos = qb.vec(1, 2, 3) } end)
qb.register('CaseArray', function() return { list = { 1, 2 } } end)
qb.register('CaseFalse', function() return { x = 1 }, false end)
local deep = {}
do local c = deep for _ = 1, 17 do c.x = {} c = c.x end end

group('values', {
  { function() return math.type(echo({ n = 3 }).n) end, 'integer' },
  { function() return echo({ n = 3.0 }).n end, 3.0 },
  { function() return echo({ n = 4294967295 }).n end, -1 },
  { function() return echo({ n = 4294967296 }).n end, 4294967296.0 },
  { function() return echo({ n = -2147483648 }).n end, -2147483648 },
  { function() return echo({ n = -2147483649 }).n end, -2147483648.0 },
  { function() return echo({ n = 0.1 }).n end, string.unpack('f', string.pack('f', 0.1)) },
  { function() local v = echo({ s = '#Skater' }).s return list(type(v), v, v.key) end, 'userdata,Skater,1535817847' },
  { function() return rawequal(echo({ s = '#Skater' }).s, qb.key('Skater')) end, true },
  { function() return echo({ s = '#5B8AB877' }).s.key end, 0x5B8AB877 },
  { function() return echo({ s = '##x' }).s end, '#x' },
  { function() return echo({ s = '#' }).s end, '#' },
  { function() local p = echo({ flag = true }) return list(#p, qb.is(p[1], 'flag'), rawget(p, 'flag')) end, '1,true,nil' },
  { function() return next(echo({ off = false })) end, nil },
  { function() local p = echo({ true, false }) return list(p[1], p[2]) end, '1,0' },
  { function() return table.concat(echo({ l = { 1, 2, 3 } }).l, ',') end, '1,2,3' },
  { function() local l = echo({ l = { 7 } }).l return list(#l, l[1]) end, '1,7' },
  { function() return table.concat(echo({ l = { 'a', 'b' } }).l, ',') end, 'a,b' },
  { function() local e = echo({ e = {} }).e return list(getmetatable(e).__name, next(e)) end, 'qb.struct,nil' },
  { function() local v = echo({ v = qb.vec(1, 2, 3) }).v return list(getmetatable(v).__name, v) end, 'qb.vec,(1.0, 2.0, 3.0)' },
  { function() local v = echo({ v = qb.vec(1) }).v return list(v.y, v.z) end, '0.0,0.0' },
  { function() local v = echo({ v = qb.pair(1, 2) }).v return list(getmetatable(v).__name, v) end, 'qb.pair,(1.0, 2.0)' },
  { function() return echo({ f = qb.float(2) }).f end, 2.0 },
  { function() return echo({ w = qb.wstr('A\u{1F600}\u{e9}') }).w end, 'A?\u{e9}' },
  { function() return echo({ w = qb.wstr('') }).w end, '' },
  { function() return echo({ g = qb.global('case_int') }).g end, 5 },
  { function() return echo({ sub = { a = { b = 1 } } }).sub.a.b end, 1 },
  { function() local p = echo({ Foo = 1, foo = 2 }) return list(p.foo, p.FOO) end, '2,2' },
  { function() return echo({ Skater = 1 }).SKATER end, 1 },
  { function() return echo({ ['#0000abcd'] = 5 })['#0000abcd'] end, 5 },
  { function() return echo({ x = 1 })['#x'] end, nil },
  { function() local p = echo({ [1] = 1, [2] = 2, [4] = 4 }) return list(p[1], p[2], p[3], p[4]) end, '1,2,nil,nil' },
  { function() return (qb.call('CaseEcho', { [1] = 1, [2] = 2, [4] = 4, name = 1 })) end,
    err = '@: parameter keys must be names (or 1..n for unnamed items)' },
  { function() return (qb.call('CaseEcho', { f = print })) end, err = '@: cannot pass a function to QB' },
  { function() return (qb.call('CaseEcho', { coroutine.create(print) })) end, err = '@: cannot pass a thread to QB' },
  { function() return (qb.call('CaseEcho', deep)) end, err = '@: parameters nested too deep' },
  { function() return (qb.call('CaseEcho', { s = string.rep('x', 1100000) })) end, err = '@: parameters too large' },
  { function() return (qb.call('CaseEcho', 5)) end, err = "@: bad argument #2 to 'qb.call' (table expected, got number)" },
  { function() return (qb.call(5.5)) end, err = "@: bad argument #1 to 'qb.call' (name (string) or qb.key)" },
  { function() return (qb.spawn({})) end, err = "@: bad argument #1 to 'qb.spawn' (name (string) or qb.key)" },
  { function() return (qb.call('case_no_such_name')) end, err = "@: no QB script or CFunction named 'case_no_such_name'" },
  { function() return (qb.call('case_int')) end, err = "@: 'case_int' is a int, not a script or CFunction" },
  { function()
      local r, ok = qb.call('CaseResults')
      return list(ok, math.type(r.count), r.count, has_flag(r, 'ok'), has_flag(r, 'off'), r.ratio, r.name, r.word,
                  math.type(r.f), r.w, r.sub.x)
    end, 'true,integer,3,true,false,0.5,Skater,text,float,wide,1' },
  { function() local r, ok = qb.call('CaseVec') return list(ok, r.pos) end, 'true,nil' },
  { function() local r, ok = qb.call('CaseArray') return list(ok, r.list) end, 'true,nil' },
  { function() local r, ok = qb.call('CaseFalse') return list(ok, r.x) end, 'false,1' },
})

-- ---- JSON as mods see it ---------------------------------------------------------------
group('json', {
  { function() return next(json.decode('{"a":null}')) end, nil },
  { function() local v = json.decode('[null,1]') return list(type(v[1]), v[2], json.encode(v)) end, 'userdata,1,[null,1]' },
  { function() return list(json.decode('{\n"a":1,\n"b" x}')) end, "nil,expected ':' at line 3 col 5" },
  { function() return (json.encode(cycle())) end, err = '@: json.encode: cycle in table' },
  { function() return json.encode({ qb.key('Skater'), qb.key(0x12ab) }) end, '["Skater","#000012ab"]' },
  { function() return json.encode(qb.vec(1, 2, 3)) end, '{"x":1,"y":2,"z":3}' },
  { function() return json.encode({ f = print, t = coroutine.create(print) }) end, '{"f":null,"t":null}' },
  { function() return json.encode('a\0b') end, '"a\\u0000b"' },
  { function() return json.encode(nil) end, 'null' },
  { function() return mod.json('data.json').list[2] end, 2 },
  { function() return list(mod.json('bad.json')) end, 'nil,bad.json: expected a key at line 1 col 2' },
  { function() return list(mod.json('missing.json')) end, 'nil,cannot read missing.json' },
  { function() return (save.set('c', cycle())) end, err = '@: save.set: value cannot be saved (cycle in table)' },
  { function() return (livelink.emit('case', cycle())) end, err = '@: livelink.emit: cycle in table' },
  { function() return list(livelink.emit('case', print), livelink.active()) end, 'nil,false' },
})

-- ---- qb, mod, save, mem, game ----------------------------------------------------------
local scratch = qb.get_global('case_scratch')
local code_word = mem.u32(0x00010000)

group('qb', {
  { function() return qb.is('Skater', 0x5B8AB877) end, true },
  { function() return qb.is(qb.key('x'), 'X') end, true },
  { function() return qb.is({}, {}) end, false },
  { function() return qb.is('a', nil) end, false },
  { function() return (qb.key(1.5)) end, err = "@: bad argument #1 to 'key' (name (string) or qb.key)" },
  { function() return qb.key('0x10').key end, 16 },
  { function() return qb.key(0x100000005).key end, 5 },
  { function() return qb.key('0x').key == 16 end, false },
  { function() return list(qb.vec()) end, '(0.0, 0.0, 0.0)' },
  { function() return (qb.float()) end, err = "@: bad argument #1 to 'float' (number expected, got no value)" },
  { function() return (qb.wstr()) end, err = "@: bad argument #1 to 'wstr' (string expected, got no value)" },
  { function() return (qb.global({})) end, err = "@: bad argument #1 to 'global' (name (string) or qb.key)" },
  { function() return list(qb.exists('case_int'), qb.exists('CaseEcho'), qb.exists('case_no_such_name')) end, 'int,cfunc,nil' },
  { function() return qb.get_global('case_int') end, 5 },
  { function() return qb.get_global('case_float') end, 1.5 },
  { function() return tostring(qb.get_global('case_name')) end, 'Skater' },
  { function() return qb.get_global('case_str') end, 'hello' },
  { function() return list(qb.get_global('case_vec')) end, 'nil,vector' },
  { function() return list(qb.get_global('CaseEcho')) end, 'nil,cfunc' },
  { function() return select('#', qb.get_global('case_no_such_name')) end, 0 },
  { function() local a = qb.get_global('case_arr1') return list(#a, a[1]) end, '1,7' },
  { function() return table.concat(qb.get_global('case_arr3'), ',') end, '1,2,3' },
  { function() local s = qb.get_global('case_struct') return list(s.a, s.F, s.n, s.s) end, '1,2.5,Skater,text' },
  { function() qb.set_global('case_int', 2.5) return qb.get_global('case_int') end, 3 },
  { function() qb.set_global('case_int', -2.5) return qb.get_global('case_int') end, -2 },
  { function() qb.set_global('case_int', 5) return qb.get_global('case_int') end, 5 },
  { function() qb.set_global('case_float', 0.25) return qb.get_global('case_float') end, 0.25 },
  { function() qb.set_global('case_name', 'Other') return tostring(qb.get_global('case_name')) end, 'Other' },
  { function() return qb.set_global('case_vec', 1) end,
    err = "@: qb.set_global: 'case_vec' is a vector; only int / float / name globals can be set here (use qb.call(\"change\", ...) style scripts for the rest)" },
  { function() return (qb.set_global('case_no_such_name', 1)) end, err = "@: qb.set_global: no global 'case_no_such_name'" },
  { function() return (qb.set_global('case_int', 'x')) end, err = "@: bad argument #2 to 'set_global' (number expected, got string)" },
  { function() return qb.get_field('case_struct', 'a') end, 1 },
  { function() return list(qb.get_field('case_struct', 's')) end, 'nil,string' },
  { function() return (qb.get_field('case_int', 'a')) end, err = "@: 'case_int' is a int, not a struct" },
  { function() return (qb.get_field('case_struct', 'case_zz')) end, err = "@: struct 'case_struct' has no member 'case_zz'" },
  { function() return (qb.get_field('case_no_such_name', 'a')) end, err = "@: no global 'case_no_such_name'" },
  { function() qb.set_field('case_struct', 'a', 9) return qb.get_field('case_struct', 'a') end, 9 },
  { function() qb.set_field('case_struct', 'f', 1) return qb.get_field('case_struct', 'f') end, 1.0 },
  { function() qb.set_field('case_struct', 'n', 'Other') return tostring(qb.get_field('case_struct', 'n')) end, 'Other' },
  { function() return qb.set_field('case_struct', 's', 1) end,
    err = "@: member 's' is a string; only int / float / name members can be set" },
  { function() return qb.set_field('case_struct', 'a', 1.5) end,
    err = "@: bad argument #3 to 'set_field' (number has no integer representation)" },
})

group('mod', {
  { function() return list(mod.id, mod.name, mod.version, mod.info.custom.n) end, 'cases,Case table,1.2,7' },
  { function() return mod.read('sub\\file.txt') end, 'in sub' },
  { function() return mod.read('sub/file.txt') end, 'in sub' },
  { function() return list(mod.read('missing.txt')) end, 'nil,cannot read missing.txt' },
  { function() return list(mod.read('sub')) end, 'nil,cannot read sub' },
  { function() return (mod.read('')) end, err = "@: mod.read: '' is not a path inside the mod folder" },
  { function() local l = mod.list() table.sort(l) return table.concat(l, ',') end, 'bad.json,data.json,mod.json,scripts/,sub/' },
  { function() local l = mod.list('sub') table.sort(l) return table.concat(l, ',') end, 'deeper/,file.txt' },
  { function() return #mod.list('missing') end, 0 },
})

group('save', {
  { function() return save.get('missing', 5) end, 5 },
  { function() save.set('k', 1) return save.get('k') end, 1 },
  { function() save.set('k', nil) return save.get('k', 'gone') end, 'gone' },
  { function() save.set('b', false) return save.get('b', true) end, false },
  { function() save.set('t', { a = { 1, 2 } }) return save.get('t').a[2] end, 2 },
  { function() save.data().direct = 1 return save.get('direct') end, 1 },
  { function() return (save.set('f', print)) end, err = '@: save.set: value cannot be saved (cannot encode a function)' },
  { function() return (save.get()) end, err = "@: bad argument #1 to 'get' (value expected)" },
})

group('mem', {
  { function() return (mem.u8(0xFFFF)) end, err = '@: mem: address 0x0000ffff is outside guest memory' },
  { function() return (mem.u32(0xEFFFFFFD)) end, err = '@: mem: address 0xeffffffd is outside guest memory' },
  { function() return (mem.u32(0xEFFFFFFC)) end, err = '@: mem: 0xeffffffc is not mapped' },
  { function() return (mem.u32(-1)) end, err = '@: mem: address 0xffffffff is outside guest memory' },
  { function() return (mem.u32(1.5)) end, err = "@: bad argument #1 to 'u32' (number has no integer representation)" },
  { function() return mem.write_u32(0x2FFFFFFE, 1) end,
    err = '@: mem: writes to 0x2ffffffe are not allowed (code / stacks / device memory)' },
  { function() return (mem.write_u32(0x6FFFFFFC, 1)) end, err = '@: mem: 0x6ffffffc is not mapped' },
  { function() local ok, e = pcall(mem.write_u32, 0x2FFFFFFC, 0) return ok or not e:find('not allowed') end, true },
  { function() mem.write_u32(scratch, 0x12345678) return list(mem.u32(scratch), mem.u16(scratch), mem.u8(scratch)) end,
    '305419896,4660,18' },
  { function() mem.write_u32(scratch, 0xFFFFFFFE) return list(mem.u32(scratch), mem.s32(scratch)) end, '4294967294,-2' },
  { function() mem.write_u16(scratch, 0x1ABCD) mem.write_u8(scratch + 2, 0x1FF) return mem.u32(scratch) end, 0xABCDFFFE },
  { function() mem.write_f32(scratch, 0.5) return mem.f32(scratch) end, 0.5 },
  { function() mem.write_vec(scratch, qb.vec(1, 2, 3)) return list(mem.vec(scratch)) end, '(1.0, 2.0, 3.0)' },
  { function() return (mem.write_vec(scratch, { x = 1 })) end, err = '@: mem.write_vec: field y must be a number' },
  { function() mem.write_u32(scratch + 16, 0x41424300) return list(mem.cstr(scratch + 16), mem.cstr(scratch + 16, 2)) end, 'ABC,AB' },
  { function() return mem.u32(0x00010000) end, code_word },
})

group('game', {
  { function() return math.type(game.frame()) end, 'integer' },
  { function() return math.type(game.delta()) end, 'float' },
  { function() return game.time() <= game.time() end, true },
})

-- ---- prelude: events, tasks, calls, require --------------------------------------------
qb.script('case_wait', { { 'Wait', { 2 } } })

local function count_on(name)
  local c = { n = 0 }
  events.on(name, function() c.n = c.n + 1 end)
  return c
end

group('events', {
  { function() return (events.on(5, print)) end, err = '@: events.on: name must be a string' },
  { function() return (events.on('x', 5)) end, err = '@: events.on: handler must be a function' },
  { function() return (events.define('x', 'y')) end, err = '@: events.define(name, sources, fn)' },
  { function()
      local a, b = count_on('script:LOAD_LEVEL'), count_on('script:load_level')
      events.emit('script:load_level')
      events.emit('script:LOAD_LEVEL')  -- emit does not normalise
      return list(a.n, b.n)
    end, '1,1' },
  { function() local c = count_on('CaseMyEvent') events.emit('casemyevent') local n = c.n events.emit('CaseMyEvent') return list(n, c.n) end, '0,1' },
  { function() local c = count_on('other:Foo') events.emit('other:foo') return c.n end, 0 },
  { function() local c = count_on('EVENT:CaseFoo') events.emit('event:casefoo') return c.n end, 1 },
  { function()
      local seen, h1 = {}
      h1 = events.on('case_self', function() events.off(h1) seen[#seen + 1] = 'a' end)
      events.on('case_self', function() seen[#seen + 1] = 'b' end)
      events.emit('case_self')
      events.emit('case_self')
      return table.concat(seen, ',')
    end, 'a,b,b' },
  { function()
      local seen, added = {}, false
      events.on('case_add', function()
        seen[#seen + 1] = 'first'
        if not added then added = true events.on('case_add', function() seen[#seen + 1] = 'late' end) end
      end)
      events.emit('case_add')
      events.emit('case_add')
      return table.concat(seen, ',')
    end, 'first,first,late' },
  { function()
      events.on('case_err', function() error('case handler boom') end)
      local c = count_on('case_err')
      events.emit('case_err')
      return c.n
    end, 1 },
  { function() local n = 0 events.once('case_once', function() n = n + 1 end) events.emit('case_once') events.emit('case_once') return n end, 1 },
  { function() local h = events.on('case_off', print) return list(events.off(nil), events.off(h), events.off(h)) end, 'false,true,false' },
  { function() local got events.on('case_pl', function(p) got = p end) events.emit('case_pl', { v = 3 }) return got.v end, 3 },
  { function()
      local calls, got = 0
      events.define('case_derived', 'case_src', function(p, src) calls = calls + 1 return p.v and { v = p.v * 2, src = src } end)
      events.emit('case_src', { v = 1 })
      local before = calls
      local h = events.on('case_derived', function(p) got = p.v .. p.src end)
      events.emit('case_src', { v = 2 })
      events.emit('case_src', {})
      events.off(h)
      events.emit('case_src', { v = 3 })
      return list(before, got, calls)
    end, '0,4case_src,2' },
  { function()
      events.define('case_d1', 'case_s', function(p) return p + 1 end)
      events.define('case_d2', 'case_d1', function(p) return p * 10 end)
      local got
      local h = events.on('case_d2', function(p) got = p end)
      events.emit('case_s', 1)
      events.off(h)
      events.emit('case_s', 5)
      return got
    end, 20 },
  { function()
      local seen = {}
      events.define('case_m', { 'case_m1', 'case_m2' }, function(_, src) return src end)
      events.on('case_m', function(p) seen[#seen + 1] = p end)
      events.emit('case_m2')
      events.emit('case_m1')
      return table.concat(seen, ',')
    end, 'case_m2,case_m1' },
})

group('tasks', {
  { function() return (task(5)) end, err = '@: task: expected a function' },
  { function() return (wait(1)) end, err = '@: wait() only works inside task(...)' },
  { function() return (wait_frames(1)) end, err = '@: wait_frames() only works inside task(...)' },
  { function() return (wait_until(print)) end, err = '@: wait_until() only works inside task(...)' },
  { function() return (wait_event('x')) end, err = '@: wait_event() only works inside task(...)' },
  { function() return (mod.export('x', 5)) end, err = '@: mod.export(name, fn)' },
  { function() local r task(function(a, b) r = a + b end, 2, 3) return r end, 5 },
  { function() return task(function() error('case task boom') end).dead end, true },
  { function() return list(qb.call('case_wait')) end, 'nil,false,pending' },
  { function() local h = qb.spawn('case_wait') return list(h.done, h.id ~= nil) end, 'false,true' },
  { function() return (qb.spawn('case_wait'):wait()) end, err = '@: handle:wait() only works inside task(...)' },
  { function() local h = qb.spawn('CaseEcho', { a = 1 }) return list(h.done, h.ok, h.result ~= nil) end, 'true,true,true' },
})

group('require', {
  { function() return (require(5)) end, err = '@: require: expected a module name' },
  { function() return require('ec.mod').name end, 'ec.mod' },
  { function() return list(require('ec.mod') == require('ec.mod'), case_loads) end, 'true,1' },
  { function() return require('ec.nothing') end, true },
  { function() return (require('nosuch')) end,
    err = "@: module 'nosuch' not found (searched scripts/nosuch.lua and the built-in libraries)" },
  { function() return (require('ec.syntax')) end, err = "@: scripts/ec/syntax.lua:1: unexpected symbol near '+'" },
  { function() return (require('ec.raise')) end, err = 'scripts/ec/raise.lua:1: case module boom' },
  { function() return (require('ec.raise')) end, err = 'scripts/ec/raise.lua:1: case module boom' },
  { function() return (require('ec.cycle_a')) end, err = "scripts/ec/cycle_b.lua:1: require: circular require of 'ec.cycle_a'" },
  { function() return (require('../x')) end, err = "@: require: bad module name '../x'" },
})

-- Rows that wait: each runs in a task of its own once the ticks have begun.
local flag_at
group('waiting', {
  { function() local f = game.frame() wait_frames(0) return game.frame() - f end, 1 },
  { function() local f = game.frame() wait_frames(3) return game.frame() - f end, 3 },
  { function() local f = game.frame() wait_frames('x') return game.frame() - f end, 1 },
  { function() local f = game.frame() return list(wait(), game.frame() - f) end, 'true,1' },
  { function() local f = game.frame() return list(wait_until(function() return true end), game.frame() - f) end, 'true,0' },
  { function() local f = game.frame() return list(wait_until(function() return false end, 0), game.frame() - f) end, 'nil,1' },
  { function()
      flag_at = game.frame() + 2
      return wait_until(function() return game.frame() >= flag_at end)
    end, true },
  { function()
      local r = wait_event('case_late', nil, 0)
      task(function() events.emit('case_late', 1) end)  -- would resume us were we still waiting
      local f = game.frame()
      wait_frames(2)
      return list(r, game.frame() - f)
    end, 'nil,2' },
  { function()
      task(function() wait_frames(1) for i = 1, 3 do events.emit('case_filter', i) end end)
      return wait_event('case_filter', function(p) return p == 3 end)
    end, 3 },
  { function()
      task(function() wait_frames(1) events.emit('script:case_ev', 'ev') end)
      return wait_event('SCRIPT:Case_Ev')
    end, 'ev' },
  { function()
      task(function() wait_frames(1) events.emit('case_in_time', 'x') end)
      local r = wait_event('case_in_time', nil, 30)
      local f = game.frame()
      wait_frames(2)
      return list(r, game.frame() - f)
    end, 'x,2' },
  { function() local f = game.frame() local _, ok = qb.call('case_wait') return list(ok, game.frame() > f) end, 'true,true' },
  { function() local h = qb.spawn('case_wait') local _, ok = h:wait() return list(ok, h.done) end, 'true,true' },
  { function()
      local t = task(function() wait_until(function() error('case condition boom') end) end)
      wait_frames(2)
      return t.dead
    end, true },
}, true)

-- Waits begun while the mod loads count from the load, not from the clock's zero.
group('waiting at load', {
  { function() local f = game.frame() wait_frames(1) return game.frame() - f end, 1 },
  { function() local f = game.frame() return list(wait(1e-6), game.frame() - f >= 1) end, 'true,true' },
}, 'load')

-- ---- run ---------------------------------------------------------------------------------
local pending = 0
for _, g in ipairs(groups) do declared = declared + #g.rows end
for _, g in ipairs(groups) do
  if not g.async then
    for i, row in ipairs(g.rows) do judge(g.name .. ' #' .. i, row, pcall(row[1])) end
  end
end
print('print-line-check', 1, nil)

local function start_async(when)
  for _, g in ipairs(groups) do
    if g.async == when then
      for i, row in ipairs(g.rows) do
        local name = g.name .. ' #' .. i
        open[name], pending = true, pending + 1
        task(function()
          judge(name, row, pcall(row[1]))
          open[name], pending = nil, pending - 1
        end)
      end
    end
  end
end
start_async('load')
task(function() wait_frames(1) start_async(true) end)

local started, finished = game.frame(), false
events.on('frame', function(p)
  if finished or p.frame - started < 2 or (pending > 0 and p.frame - started < 60) then return end
  finished = true
  for name in pairs(open) do
    failed = failed + 1
    log.error('case failed: ' .. name .. ': did not finish')
  end
  if total + pending ~= declared then
    failed = failed + 1
    log.error(('case failed: %d rows declared, %d ran'):format(declared, total))
  end
  log.info(('%d cases, %d failed'):format(total, failed))
end)
