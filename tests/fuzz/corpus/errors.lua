local function deep(n) return deep(n + 1) + 1 end
local ok, err = pcall(deep, 1)
local t = setmetatable({}, { __tostring = function() error("no") end })
local ok2 = pcall(error, t)
local s = string.rep("x", 100000) .. "\0" .. "y"
host.name = s
local many = {}
for i = 1, 300 do many[i] = i end
return ok, err, ok2, #host.name, table.unpack(many)
