-- greeter.lua: a second script (mod.json "autoload"); it shares the mod's globals and events.
events.once("hello:minute", function(p)
  print("greeter: the first minute event arrived (count " .. p.count .. ")")
end)
