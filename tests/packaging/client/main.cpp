#include <luaengine.h>

#include <cstdio>

// Reached through a native function, so that the exported LuaContext is exercised as well.
static LuaValue twice(LuaContext *context, LuaEngine *)
{
    return LuaValue(context->argument(0).toInteger() * 2);
}

int main()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("twice"), engine.newFunction(twice));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return 1 + 1, twice(21)"));
    if (engine.hasUncaughtException() || results.size() != 2 || results.at(0).toInteger() != 2
        || results.at(1).toInteger() != 42) {
        std::fprintf(stderr, "unexpected results: %s\n",
                     engine.uncaughtException().toString().toUtf8().constData());
        return 1;
    }
    return 0;
}
