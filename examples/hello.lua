-- A tour of the standard libraries: run it with
--   mirtalune-run examples/hello.lua

local words = {}
for word in string.gmatch("the quick brown fox jumps over the lazy dog", "%a+") do
    words[#words + 1] = word
end
table.sort(words, function(a, b)
    if #a ~= #b then return #a > #b end
    return a < b
end)
print(string.format("%d words, longest first: %s", #words, table.concat(words, " ")))

local function hypotenuse(a, b)
    return math.sqrt(a * a + b * b)
end
print(string.format("hypotenuse of 3 and 4: %.1f", hypotenuse(3, 4)))

local squares = {}
for i = 1, 5 do
    squares[i] = i * i
end

-- Each returned value is printed by the runner on a line of its own.
return table.concat(squares, ","), hypotenuse(5, 12), math.max(table.unpack(squares)),
    string.rep("ab", 3, "-"), #words
