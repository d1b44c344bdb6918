-- qb_bridge: Lua CFunctions, QB scripts built from Lua, and QB calls that finish
-- at once, answer false, or wait.

-- A Lua function that QB scripts can call like any CFunction. Its table goes
-- into the calling script's parameters; the second result is the answer.
local greeted = 0
qb.register("HelloFromLua", function(params, _ctx)
  greeted = greeted + 1
  log.info(string.format("HelloFromLua called from QB (who = %s, call %d)", tostring(params.who), greeted))
  return { greeting = "hello " .. tostring(params.who), times = greeted }, true
end)

-- A CFunction that answers true or false.
qb.register("IsEven", function(params) return params[1] % 2 == 0 end)

-- QB scripts built from Lua: one step per line.
qb.script("bridge_quick", { { "HelloFromLua", { who = "bridge_quick" } } })
qb.script("bridge_slow", {
  { "Wait", { 30 } },                              -- the game's Wait: 30 frames
  { "HelloFromLua", { who = "bridge_slow" } },
})

-- A call that finishes at once returns its results and ok.
local res, ok = qb.call("HelloFromLua", { who = "Lua" })
log.info("HelloFromLua from Lua: ok = " .. tostring(ok) .. ", greeting = " .. tostring(res.greeting))

-- A CFunction that answers false gives ok = false.
local _, even3 = qb.call("IsEven", { 3 })
local _, even4 = qb.call("IsEven", { 4 })
log.info("IsEven 3 -> " .. tostring(even3) .. ", IsEven 4 -> " .. tostring(even4))

-- A script built from Lua that calls our CFunction.
local _, quick_ok = qb.call("bridge_quick")
log.info("bridge_quick finished at once: " .. tostring(quick_ok))

-- A script that waits: inside a task the call waits with it.
task(function()
  local started = game.frame()
  local _, slow_ok = qb.call("bridge_slow")
  log.info(string.format("bridge_slow finished after %d frames: %s", game.frame() - started, tostring(slow_ok)))
  -- spawned: the handle completes later
  local h = qb.spawn("bridge_slow")
  log.info("spawned bridge_slow; done at once: " .. tostring(h.done))
  h:wait()
  log.info("the spawned bridge_slow is done: " .. tostring(h.ok))
end)

-- Outside a task a waiting call does not block: it reports "pending".
local r, pok, state = qb.call("bridge_slow")
log.info("bridge_slow outside a task: " .. tostring(r) .. ", " .. tostring(pok) .. ", " .. tostring(state))

-- Errors are ordinary Lua errors with a clear message.
local _, err = pcall(qb.call, "NoSuchScript")
log.info("calling a missing script: " .. tostring(err))

-- Called by an editor through the live link: qvlink mod.call mod=qb_bridge fn=greet args='["editor"]'
mod.export('greet', function(who)
  log.info('greet ' .. tostring(who))
  return { greeting = 'hello ' .. tostring(who) }
end)
