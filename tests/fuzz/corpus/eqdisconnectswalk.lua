-- A callable table's __eq disconnects the receiver while disconnect walks its connections.
local receiver, armed = {}, false
local mt = { __call = function(self, r, v) return v end }
mt.__eq = function(a, b) if armed then armed = false host.fired:disconnect(receiver) end return false end
local f1, f2, f3 = setmetatable({}, mt), setmetatable({}, mt), setmetatable({}, mt)
host.fired:connect(receiver, f1)
host.fired:connect(receiver, f2)
host.fired:connect(receiver, f3)
armed = true
host.fired:disconnect(receiver, f3)
host:fire(2)
