-- Deep, cyclic, shared and colliding data in both directions, and numbers past an enum's range.
local deep = {}
for _ = 1, 300 do deep = { deep } end
pcall(host.takeMap, host, deep)
pcall(host.takeList, host, deep)
local cyclic = {} cyclic.self = cyclic
pcall(host.takeMap, host, cyclic)
pcall(host.takeMap, host, { [1] = 'number', ['1'] = 'string' })
local s = ('x'):rep(4096)
local shared = {}
for i = 1, 1000 do shared[i] = s end
pcall(host.takeList, host, shared)
pcall(host.nest, host, 150)
pcall(host.nest, host, 1000)
pcall(host.setModeTo, host, 2^32 + 2)
pcall(function() host.mode = 2^32 + 1 end)
pcall(host.add, host, 2^32 + 1)
