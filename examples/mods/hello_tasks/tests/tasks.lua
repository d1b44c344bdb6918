-- Run with: qvhost test --plugins build/plugins --mods examples/mods --mod hello_tasks
local util = require("util")
test.eq(util.plural(1, "frame"), "1 frame")
test.eq(util.plural(3, "frame"), "3 frames")

-- the mod's task emits three "hello:minute" events, then "hello:done"
local m = test.wait_event("hello:minute", 10)
test.eq(m and m.count, 1)
local d = test.wait_event("hello:done", 10)
test.eq(d and d.total, 3)
test.is_true(save.get("runs", 0) >= 1, "the mod counted its run in the save data")
