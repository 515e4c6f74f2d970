-- A property scripts do not see, one they may only write, and objectName written with odd values.
local out = {}
local child = host.child
for _, value in ipairs({ "n", "", "\0", "\255\254", ("x"):rep(5000), 12, 1.5, true, host, {}, blob, print }) do
  out[#out + 1] = tostring(pcall(function() host.objectName = value end)) .. tostring(host.objectName)
  pcall(function() child.objectName = value end)
  pcall(function() hidden.objectName = value end)
  pcall(function() host.sink = value end)
end
host.objectName = nil
child.objectName = "plain"
out[#out + 1] = tostring(host.plain) .. tostring(host.secret) .. tostring(host.sink) .. tostring(hidden.objectName)
host.secret = 9
host.sink = "s"
out[#out + 1] = tostring(host.secret) .. host.name
local o = make(0)
o.objectName = setmetatable({}, { __tostring = function() o:deleteMe() collectgarbage() return "x" end })
o.objectName = setmetatable({}, { __gc = function() host.objectName = "gc" end })
collectgarbage()
host.objectName = "host"
print(table.concat(out, " "))
