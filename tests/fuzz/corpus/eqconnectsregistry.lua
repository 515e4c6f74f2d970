-- A receiver's __eq connects new receivers while connect searches the wrapper registry.
local mt = {}
mt.__eq = function(a, b)
  for i = 1, 64 do host.fired:connect({}, function() end) end
  return false
end
local r1, r2 = setmetatable({}, mt), setmetatable({}, mt)
host.fired:connect(r1, function() end)
host.fired:connect(r2, function() end)
