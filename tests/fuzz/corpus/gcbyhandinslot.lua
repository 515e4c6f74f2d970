-- A finaliser resurrects a wrapper, and a handler of the slot it calls runs the real __gc.
local mt = getmetatable(host)
local real = mt.__gc
local victim
mt.__gc = function(o)
  if victim == nil and rawequal(getmetatable(o), mt) and o.relay then
    victim = o
    o.fired:connect(function() real(victim) end)
    pcall(o.relay, o, 1)
  end
  real(o)
end
local x = make(1)
x = nil
collectgarbage()
mt.__gc = real
collectgarbage()
return victim
