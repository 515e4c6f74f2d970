-- Slot arguments near and past int's range: the fixture's sums wrap, the host lives.
local a = host:add(32222222222222)
local b = host:add(32222222222222)
local c = host:add(2147483647.4)
return host:sum(2147483647, 2147483647, -2147483648), a, b, c
