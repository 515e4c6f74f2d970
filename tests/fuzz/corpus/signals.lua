local seen = {}
host.fired:connect(function(v, s) seen[#seen + 1] = v end)
local receiver = { n = 0 }
host.fired:connect(receiver, function(self, v) self.n = self.n + v end)
host.pinged:connect(host.child, host.child.fire)
host.pinged:connect(host, host["fire(int)"])
host:fire(3)
emit(4, "y")
host.fired:disconnect(receiver)
host:fire(5)
host.fired:disconnect()
pcall(function() return host.add.connect end)
pcall(host.fire.connect, host.fire, function() end)
pcall(host.fired.connect)
local ok, err = pcall(function() return host.add.connect end)
host.fired:connect(function() collectgarbage() error("in handler") end)
host:fire(1)
return #seen, receiver.n, ok, err
