-- findChild and findChildren on deep, wide and self-similar trees, from objects, method objects
-- and hidden wrappers, with names of every kind; handlers delete what the search found.
local out = {}
host:grow(400, "child")
for i = 1, 30 do host.child:grow(20, "leaf") end
host.plain.objectName = "child"
out[#out + 1] = #host:findChildren()
out[#out + 1] = #host:findChildren("child")
out[#out + 1] = tostring(host:findChild("leaf"))
out[#out + 1] = tostring(host.child:findChild())
out[#out + 1] = tostring(pcall(host.findChild, host, {}))
out[#out + 1] = tostring(pcall(host.findChildren, host, "\255"))
out[#out + 1] = tostring(pcall(host.findChildren, hidden))
out[#out + 1] = tostring(pcall(host.findChildren, host.add))
out[#out + 1] = tostring(pcall(host.findChild, nil))
out[#out + 1] = tostring(pcall(host.findChild, blob))
local found = host:findChildren("child")
for _, child in ipairs(found) do if child.deleteMe then child:deleteMe() end end
out[#out + 1] = #host:findChildren()
local made = make(0)
local f = made.findChildren
made:deleteMe()
out[#out + 1] = tostring(pcall(f, made))
local o = make(0)
setmetatable({}, { __gc = function() o:deleteMe() end })
o:grow(100, "x")
out[#out + 1] = tostring(pcall(o.findChildren, o, setmetatable({}, { __tostring = function() collectgarbage() return "x" end })))
for i = 1, 200 do host:grow(512, "deep") end
out[#out + 1] = #host:findChildren("deep")
print(table.concat(out, " "))
