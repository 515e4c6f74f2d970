-- deleteLater through calls and through direct connections, on host- and engine-owned objects.
local made = make(1)
made.fired:connect(function() made:deleteLater() end)
made:fire(1)
host.pinged:connect(owned, owned.deleteLater)
host.fired:connect(host.child, host.child.deleteLater)
owned.child:deleteLater()
local kid = make(2, true)
kid.fired:connect(host, host["fire(int)"])
host.pinged:connect(kid, kid.deleteLater)
host:pinged()
collectgarbage()
return host.child, owned.child, kid.count
