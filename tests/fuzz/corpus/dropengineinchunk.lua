-- The chunk asks for its engine's end, which comes once evaluate has returned.
host.fired:connect(function() collectgarbage() end)
owned.fired:connect(host, host["fire(int)"])
dropEngine()
host:fire(1)
return make(1), make(2), make(2, true), make(0)
