-- gives nothing
local unused = 1
