-- A handler of the host's own emission ends the engine, with more handlers behind it.
host.fired:connect(function() host:add(1) end)
host.fired:connect(function(v) dropEngine() host:add(v) end)
host.fired:connect({}, function() collectgarbage() end)
host.pinged:connect(function() collectgarbage() end)
