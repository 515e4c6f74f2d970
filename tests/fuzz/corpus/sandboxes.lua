-- Two sandboxes and the globals: what one changes of its libraries and modules, no other sees.
local a, b = sandbox(), sandbox(0x3ff)
local run = function(env, source) return load(source, '=sandbox', 't', env)() end
run(a, "require('string').rep = function() return 'hijacked' end require('fuzzmodule').twice = nil")
assert(run(b, "return ('ab'):rep(2)") == 'abab')
assert(run(b, "return require('fuzzmodule').twice('x')") == 'xx')
assert(run(b, "return require('fuzzmodule').globals") == b)
assert(not pcall(run, a, "return require('')"))
assert(not pcall(run, a, "return require('_G')"))
assert(not pcall(run, a, "return require('fuzzbroken')"))
assert(not pcall(run, a, "return require('fuzzloop')"))
assert(require('fuzzmodule').globals == _G)
assert(not pcall(run, sandbox(0), "return require('string')"))
