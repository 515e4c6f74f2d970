-- Finalisers connect, disconnect and emit while the collector runs, at close too.
local function make_gc(n)
  return setmetatable({}, { __gc = function(self)
    host.fired:connect(self, function(s, v) host:add(v) end)
    host.fired:connect(function() end)
    host:fire(n)
    host.fired:disconnect(self)
    if n % 2 == 0 then host.fired:disconnect() end
  end })
end
for i = 1, 4 do make_gc(i) end
collectgarbage()
make_gc(5)
local keep = make_gc(6)
return host.count
