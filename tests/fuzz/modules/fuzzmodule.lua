-- A module the fuzz targets require: it reads the globals of whichever environment loads it.
local module = { name = ... }
function module.twice(text) return string.rep(text, 2) end
module.globals = _G
return module
