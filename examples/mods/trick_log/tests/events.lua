-- The default session shows a Kickflip, then lands the combo.
local t = test.wait_event("trick", 10)
test.eq(t and t.name, "Kickflip")
test.eq(t and t.points, 100)
local c = test.wait_event("combo", 10)
test.is_true(c and c.landed, "the first combo lands")
test.eq(c and c.tricks[1].name, "Kickflip")
