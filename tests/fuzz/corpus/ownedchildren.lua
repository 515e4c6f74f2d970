-- Engine-owned children of a live parent, the parent deleted first, and factories' wrappers
-- collected while connected.
local kids = {}
for i = 1, 3 do kids[i] = make(2, true) end
kids[1].fired:connect(function() kids[2] = nil collectgarbage() end)
kids[1]:fire(1)
local parented = make(1, true)
parented.fired:connect(host, host["fire(int)"])
parented = nil
collectgarbage()
owned.child.fired:connect(function() owned:deleteMe() end)
owned.child:fire(1)
return host:fire(2), kids[1], owned
