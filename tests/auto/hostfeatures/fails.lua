-- fails on its third line
local x = 1
error("boom")
