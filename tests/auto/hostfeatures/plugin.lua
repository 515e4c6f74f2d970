-- Each plugin defines the same globals, in an environment of its own.
name = "plugin " .. id
function whoami() return name end
return whoami()
