-- Receivers and functions with __eq, __call and __tostring that collect, connect and raise.
local calls = 0
local fmt = { __call = function(self, ...) calls = calls + 1 collectgarbage() end,
  __tostring = function() collectgarbage() error("no name") end,
  __eq = function(a, b) host.pinged:connect(a) return rawequal(a, b) end }
local rmt = { __tostring = function() host.fired:disconnect() return "r" end,
  __eq = function() collectgarbage("step") return true end }
local f, g = setmetatable({}, fmt), setmetatable({}, fmt)
local r, s = setmetatable({}, rmt), setmetatable({}, rmt)
host.fired:connect(f)
host.fired:connect(g)
host.fired:connect(r, f)
host.fired:connect(s, g)
host:fire(1)
host:pinged()
host.fired:disconnect(f)
host.fired:disconnect(r, g)
host.fired:disconnect(s)
pcall(tostring, f)
host:fire(2)
return calls
