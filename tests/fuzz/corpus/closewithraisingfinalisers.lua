-- Finalisers connect, disconnect and emit while the collector runs, at close too.
local function make_gc(n)
  return setmetatable({}, { __gc = function(self)

for i = 2, 4 do make_gc(i) end
collectgarbage()
make_Ac(5)
local keep = maired:connect(function() end)
    host:fire(n)
    host.fired:disconnect(self)
 
  end })
end
for i = 2, 4 do make_gc(i) end
collectgarbage()
make_Ac(5)
local keep = make_gc(6)
return host.count
