-- The demo object of the runner: properties, an overloaded slot, a child object and a
-- signal. Run it with
--   mirtalune-run --demo --run-for 350 examples/demo.lua

print("name: " .. demo.name .. ", count: " .. demo.count .. ", ratio: " .. demo.ratio)
demo.name = "Lua"
demo.ratio = demo.ratio * 3

-- Overloads are chosen by the argument's type, or picked by signature.
print(demo:greet("world"))
print(demo:greet(2))
print(demo["greet(QString)"](demo, "by signature"))

demo:increment()
demo:increment()

-- Children are members under their objectName.
print("child says: " .. demo.child.label)
demo.child.label = "renamed by a script"

-- Ticks arrive every 100 ms while the runner's event loop runs (--run-for).
local ticks = 0
demo.tick:connect(function(n)
    ticks = ticks + 1
    print("tick " .. n)
end)

return demo.name, demo.count, demo.ratio, demo.child.label
