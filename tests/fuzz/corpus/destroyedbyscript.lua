-- Scripts emit destroyed() of a sender and a receiver of direct connections, and of an object
-- inside a loop of them.
host.fired:connect(host, host["fire(int)"])
host.fired:connect(host.child, host.child["fire(int)"])
host["destroyed()"](host)
host.child["destroyed()"](host.child)
host:fire(1)
host.fired:connect(function() host["destroyed()"](host) collectgarbage() end)
host:fire(2)
host.fired:disconnect(host)
host.fired:disconnect()
host:fire(3)
