#include "benchlua.h"

#include "benchdrivers.h"

namespace {

// The W5 host function is a plain lua_CFunction in every binding: there is nothing to bind.
int incFunction(lua_State *state)
{
    lua_pushinteger(state, luaL_checkinteger(state, 1) + 1);
    return 1;
}

int wrapFunction(lua_State *state)
{
    bench::lua::pushHost(state, bench::WrapTargets::at(luaL_checkinteger(state, 1)));
    return 1;
}

// The Lua bindings as a system of the drivers. Calls into Lua go through the bare stack API,
// which has no meta-object layer to remove, so both bindings share them.
struct LuaSystem : bench::LuaScripts
{
    // A Lua state with the standard libraries and the binding: what the other systems call an
    // engine, built alike for both bindings so that W8 compares like with like.
    struct Engine
    {
        lua_State *state = luaL_newstate();

        Engine()
        {
            luaL_openlibs(state);
            bench::lua::openBinding(state);
            lua_pushcfunction(state, bench::lua::connect);
            lua_setglobal(state, "connect");
        }
        ~Engine() { lua_close(state); }
        Engine(const Engine &) = delete;
        Engine &operator=(const Engine &) = delete;

        // Runs a chunk and leaves its first result on the stack; on failure the error message.
        bool evaluate(const QString &script)
        {
            const QByteArray text = script.toUtf8();
            return luaL_loadbuffer(state, text.constData(), size_t(text.size()), "chunk") == LUA_OK
                && lua_pcall(state, 0, 1, 0) == LUA_OK;
        }

        QString error() const { return QString::fromUtf8(lua_tostring(state, -1)); }
    };

    // f held by a registry reference, the raw equivalent of a value handle. It beats
    // lua_getglobal, which would look the name up in the globals table on every call.
    struct Function
    {
        lua_State *state = nullptr;
        int ref = LUA_NOREF;
    };

    static void publish(Engine &engine, BenchHost *host)
    {
        bench::lua::pushHost(engine.state, host);
        lua_setglobal(engine.state, "obj");
    }

    static void publishInc(Engine &engine)
    {
        lua_pushcfunction(engine.state, incFunction);
        lua_setglobal(engine.state, "inc");
    }

    static void publishWrap(Engine &engine)
    {
        lua_pushcfunction(engine.state, wrapFunction);
        lua_setglobal(engine.state, "wrap");
    }

    static bool evaluateNumber(benchmark::State &state, Engine &engine, const QString &script, double *result)
    {
        const bool ok = engine.evaluate(script);
        if (!ok)
            bench::fail(state, engine.error());
        else
            *result = lua_tonumber(engine.state, -1);
        lua_pop(engine.state, 1);
        return ok;
    }

    static bool run(benchmark::State &state, Engine &engine, const QString &script)
    {
        double ignored = 0;
        return evaluateNumber(state, engine, script, &ignored);
    }

    // A global connect rather than signal:connect(f), since the bindings' methods are plain
    // closures; the call happens once, outside the timed part.
    static QString connectPing()
    {
        return QStringLiteral("n = 0\n"
                              "connect(obj, 'ping', function(x) n = n + x end)\n"
                              "return 0");
    }

    static QString firstWrap() { return QStringLiteral("local first = wrap(1) return 0"); }

    static lua_State *globals(Engine &engine) { return engine.state; }

    // [-0, +0]
    static void resetSum(lua_State *state)
    {
        lua_pushinteger(state, 0);
        lua_setglobal(state, "n");
    }

    // [-0, +0]
    static double sum(lua_State *state)
    {
        lua_getglobal(state, "n");
        const double sum = lua_tonumber(state, -1);
        lua_pop(state, 1);
        return sum;
    }

    // A failing handler is a warning of the binding, and the sum shows it.
    static QString error(Engine &) { return QString(); }

    static std::optional<Function> defineFunction(benchmark::State &state, Engine &engine)
    {
        if (!run(state, engine, scriptFunction()))
            return std::nullopt;
        lua_getglobal(engine.state, "f");
        return Function{ engine.state, luaL_ref(engine.state, LUA_REGISTRYINDEX) };
    }

    // [-0, +0] A failed call adds nothing, which the checksum shows.
    static void addCall(const Function &f, int a, int b, double *sum)
    {
        lua_rawgeti(f.state, LUA_REGISTRYINDEX, f.ref);
        lua_pushinteger(f.state, a);
        lua_pushinteger(f.state, b);
        if (lua_pcall(f.state, 2, 1, 0) == LUA_OK)
            *sum += lua_tonumber(f.state, -1);
        lua_pop(f.state, 1);
    }

    static QVariantMap map(Engine &engine, const QString &script)
    {
        QVariantMap map;
        if (engine.evaluate(script))
            map = bench::lua::mapAt(engine.state, -1);
        lua_pop(engine.state, 1);
        return map;
    }

    static void collectGarbage(Engine &engine) { lua_gc(engine.state, LUA_GCCOLLECT, 0); }
};

} // namespace

const bench::Workloads bench::workloads = bench::Drivers<LuaSystem>::workloads();
