-- __eq collects during the registry search, finalising the only wrapper of an engine-owned
-- sender whose signal is being connected.
local mt = { __eq = function() collectgarbage() return false end }
local r1, r2 = setmetatable({}, mt), setmetatable({}, mt)
host.fired:connect(r1, function() end)
make(1).fired:connect(r2, function() end)
collectgarbage()
host:fire(3)
