-- util.lua: a module of the mod, loaded with require("util").
local M = {}

function M.plural(n, word)
  return n .. " " .. word .. (n == 1 and "" or "s")
end

return M
