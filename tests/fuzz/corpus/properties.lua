host.count = 5
host.name = "abc"
host.ratio = 2.5
host.enabled = true
host.tags = {"x", "y"}
host.peer = host.child
local t = { host.count, host.name, host.ratio, host.enabled, host.tags, host.peer, host.readOnly }
host.readOnly = 3
host.objectName = "renamed"
hidden.dynamicThing = {1, 2}
return t, hidden.dynamicThing, host.objectName, host.nothing
