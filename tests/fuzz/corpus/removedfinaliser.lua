getmetatable(host).__gc = nil
local m = host.add
local c = host.child
c.extra = {}
owned.extra = { 1 }
owned = nil
collectgarbage()
collectgarbage()
