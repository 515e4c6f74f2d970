host.fired:connect(function() emit() collectgarbage() end)
host:fire(0)
