-- requires itself while it loads: nothing guards the loop but Lua's own limit
return require('recursive')
