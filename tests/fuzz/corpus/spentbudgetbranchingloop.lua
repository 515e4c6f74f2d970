-- A handler that connects, emits and fails beside a slot that re-emits its own signal: past the
-- budget, the deliveries skipped and the slot calls stay few.
local seen = {}
host.fired:connect(function(v) seen[#seen + 1] = v end)
host.fired:connect(nil, function()
  host.pinged:connect(host.child, host.child.fire)
  host.pinged:connect(host, host["fire(int)"])
  host.fired:connect(nil)
  host:fire(5)
  host.fired:nosuchmethod()
end)
host.fired:connect(host, host["fire(int)"])
host["destroyed()"](host)
host.child["destroyed()"](host.child)
host:fire(0)
