-- Overloads that compete: numbers, strings, booleans, objects of a class and its base, nil and
-- deleted objects as null pointers, garbage that fits nothing, and the subclass's redeclared slot.
local seen = {}
local try = function(...) local ok, r = pcall(host.pick, ...) seen[#seen + 1] = tostring(r) end
try(host, 1) try(host, 1.5) try(host, "text") try(host, "12") try(host, true)
try(host, blob) try(host, {}) try(host, host) try(host, host.child) try(host, host.plain)
try(host, nil) try(host, nil, 1) try(host, host.child, 2) try(host, nil, "x") try(host, host.plain, "y")
try(host, print) try(host, host.add) try(host, coroutine.create(print)) try(host, "\255\254")
try(host, 2^53) try(host, 0/0) try(host, 1/0) try(host, -0.0) try(host, 2^31)
try(host.child, 1) try(host.child, 1.5) try(host.child, host)
local own = function(...) seen[#seen + 1] = tostring(select(2, pcall(host.child.pick, host.child, ...))) end
own(1) own(1.5) own(nil) own(host.child, 1)
try(host, host.child, 2^40) try(host, getmetatable("").__index, 1)
local gone = make(0)
gone:deleteMe()
try(host, gone) try(host, gone, 1) try(host, gone, "z")
try(host, setmetatable({}, { __gc = function() host.child:deleteMe() end }))
collectgarbage()
try(host, host.child)
return table.concat(seen, " ")
