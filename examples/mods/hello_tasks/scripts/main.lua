-- hello_tasks: tasks, events and save data.
local util = require("util")      -- scripts/util.lua

-- Save data: one table per mod, kept in _modsave/hello_tasks/save.json.
local runs = save.get("runs", 0) + 1
save.set("runs", runs)
log.info(string.format("run number %d of this mod (save data)", runs))

-- An event of our own: every 60 frames a task emits "hello:minute".
task(function()
  for i = 1, 3 do
    wait_frames(60)
    events.emit("hello:minute", { count = i, frame = game.frame() })
  end
  events.emit("hello:done", { total = 3 })
end)

-- A handler for it.
events.on("hello:minute", function(p)
  log.info(string.format("hello:minute #%d at frame %d", p.count, p.frame))
end)

-- A task that waits for an event, with a filter and a time-out.
task(function()
  local p = wait_event("hello:minute", function(p) return p.count == 2 end)
  log.info("the waiting task saw minute " .. p.count)
  local none = wait_event("hello:never", nil, 0)
  log.info("waiting for an event nobody sends gives " .. tostring(none))
  local d = wait_event("hello:done")
  local best = math.max(save.get("best", 0), d.total)
  save.set("best", best)
  save.set("last", { runs = runs, when = os.date("!%Y-%m-%d") })
  log.info("save data now: " .. json.encode(save.data()))
end)

-- The per-frame event and a task that waits until a condition holds.
local frames = 0
events.on("frame", function() frames = frames + 1 end)
task(function()
  wait_until(function() return frames >= 100 end)
  log.info(util.plural(frames, "frame") .. " seen by the frame handler")
end)

events.on("shutdown", function() log.info("shutting down after " .. util.plural(frames, "frame")) end)
