-- Logs what the skater does: tricks, combos, grinds, gaps and the level.
events.on("level_ready", function()
  log.info("level ready: " .. tostring(game.level()) .. " (zone " .. tostring(game.zone()) .. ")")
end)

events.on("trick", function(t)
  log.info(string.format("trick %s: %d points (combo %d)", t.name, t.points, t.combo))
end)

events.on("combo", function(c)
  local names = {}
  for _, t in ipairs(c.tricks) do names[#names + 1] = t.name end
  log.info(string.format("combo %s: %d (%d x %.1f) [%s]", c.landed and "landed" or "bailed", c.score, c.base,
    c.mult, table.concat(names, ", ")))
end)

events.on("grind_start", function(e) log.info("grind at " .. tostring(e.pos)) end)
events.on("grind_end", function() log.info("grind over") end)

events.on("gap", function(g) log.info("gap " .. tostring(g.id) .. ": " .. tostring(g.text)) end)

events.on("pause", function() log.info("paused") end)
