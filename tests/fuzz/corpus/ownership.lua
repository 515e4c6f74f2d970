local child = host.child
local plain = host.plain
child.extra = { 1, 2 }
local method = host.add
owned:add(1)
owned:deleteMe()
local ok, err = pcall(method, owned, 1)
collectgarbage()
local co = coroutine.create(function(x)
  local r = host:add(x)
  coroutine.yield(r)
  return host.count
end)
local r1 = { coroutine.resume(co, 2) }
local r2 = { coroutine.resume(co) }
setmetatable({}, { __gc = function() host:add(1) error("gc") end })
pcall(collectgarbage)
local mt = getmetatable(host)
local ok2 = pcall(mt.__index, 5, "x")
local ok3 = pcall(mt.__call, {}, host)
local ok4 = pcall(mt.__gc, host.child)
return child, plain, ok, err, r1, r2, ok2, ok3, ok4, blob, type(blob)
