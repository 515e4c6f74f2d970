-- A receiver's __eq disconnects both receivers while connect searches the wrapper registry.
local mt, armed = {}, false
mt.__eq = function(a, b) if armed then armed = false host.fired:disconnect(a) host.fired:disconnect(b) end return false end
local r1, r2 = setmetatable({}, mt), setmetatable({}, mt)
host.fired:connect(r1, function() end) armed = true
host.fired:connect(r2, function() end)
host:fire(1)
