// The direct-call floor: what Lua 5.2 itself costs for each crossing. The binding knows the
// host class at compile time and calls its members directly: no meta-object, no QVariant, no
// name lookup through QMetaObject. It keeps the raw binding's userdata, standard libraries and
// safety (a script that hands a metamethod the wrong value gets an error, not a crash), and
// does nothing else that costs: its gap to the raw binding is the meta-object layer plus the
// raw binding's plainer type check, and Mirtalune's gap to it is what a general binding adds
// on top of Lua's own call.

#include "benchcommon.h"
#include "benchhost.h"

#include <QtCore/qmap.h>
#include <QtCore/qvariant.h>

#include <lua.hpp>

#include <memory>
#include <vector>

namespace {

const char HostMetatable[] = "bench.BenchHost";

// The members a script can reach, as stored in the member table the metamethods look names up
// in. Zero is what lua_tointeger makes of nil, so it stands for "no such member".
enum Member { NoMember = 0, ValueMember, AddMember };

// Upvalues of the metamethods. The metatable is one of them so that the type check is what
// luaL_checkudata does without looking the metatable up by name in the registry, which costs
// the hash of that name on every access.
const int MemberTableUpvalue = 1;
const int MetatableUpvalue = 2;
const int AddMethodUpvalue = 3;

// [-0, +0] The host in the userdata at `index`, or an argument error; `metatable` is the
// pseudo-index of the host metatable.
BenchHost *toHost(lua_State *state, int index, int metatable)
{
    void *data = lua_touserdata(state, index);
    if (data && lua_getmetatable(state, index)) {
        const bool isHost = lua_rawequal(state, -1, metatable);
        lua_pop(state, 1);
        if (isHost)
            return *static_cast<BenchHost **>(data);
    }
    luaL_argerror(state, index, "BenchHost expected");
    return nullptr;
}

// [-0, +0] The same, outside the timed loops, where the metatable is not at hand.
BenchHost *checkHost(lua_State *state, int index)
{
    return *static_cast<BenchHost **>(luaL_checkudata(state, index, HostMetatable));
}

// [-0, +1]
void pushHost(lua_State *state, BenchHost *host)
{
    *static_cast<BenchHost **>(lua_newuserdata(state, sizeof(BenchHost *))) = host;
    luaL_setmetatable(state, HostMetatable);
}

// [-0, +0] The member that the name at `index` stands for.
Member memberAt(lua_State *state, int index)
{
    lua_pushvalue(state, index);
    lua_rawget(state, lua_upvalueindex(MemberTableUpvalue));
    const Member member = Member(lua_tointeger(state, -1));
    lua_pop(state, 1);
    return member;
}

// obj:add(x); its one upvalue is the host metatable.
int addMethod(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(1));
    lua_pushinteger(state, host->add(int(luaL_checkinteger(state, 2))));
    return 1;
}

// __index has to be a function rather than a table of methods, since a table cannot serve the
// property: one hash lookup of the interned name, then the member itself. A method is made
// once per state, so reading one allocates nothing, unlike the raw binding's closure per access.
int hostIndex(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(MetatableUpvalue));
    switch (memberAt(state, 2)) {
    case ValueMember:
        lua_pushinteger(state, host->value());
        break;
    case AddMember:
        lua_pushvalue(state, lua_upvalueindex(AddMethodUpvalue));
        break;
    case NoMember:
        lua_pushnil(state);
        break;
    }
    return 1;
}

int hostNewIndex(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(MetatableUpvalue));
    if (memberAt(state, 2) != ValueMember)
        return luaL_error(state, "cannot write member %s", luaL_tolstring(state, 2, nullptr));
    host->setValue(int(luaL_checkinteger(state, 3)));
    return 0;
}

// connect(obj, 'ping', function), as in the raw binding, but the handler is a lambda connected
// to the signal by its member function pointer: the emission still goes through Qt, which is
// part of what the host pays for a signal, while the dynamic slot, its qt_metacall and the
// argument's QVariant are gone.
int connectSignal(lua_State *state)
{
    BenchHost *host = checkHost(state, 1);
    if (qstrcmp(luaL_checkstring(state, 2), "ping") != 0)
        return luaL_error(state, "no signal %s", lua_tostring(state, 2));
    luaL_checktype(state, 3, LUA_TFUNCTION);
    lua_pushvalue(state, 3);
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
    // The host is the context object, so the connection ends with it, before the state closes.
    QObject::connect(host, &BenchHost::ping, host, [state, ref](int x) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, ref);
        lua_pushinteger(state, x);
        if (lua_pcall(state, 1, 0, 0) != LUA_OK) {
            qWarning("signal handler failed: %s", lua_tostring(state, -1));
            lua_pop(state, 1);
        }
    });
    return 0;
}

// A Lua state with the standard libraries and the host binding, built as the raw binding
// builds its own, so that W8 compares like with like.
struct Engine
{
    lua_State *state = luaL_newstate();

    Engine()
    {
        luaL_openlibs(state);
        luaL_newmetatable(state, HostMetatable);                    // metatable
        lua_createtable(state, 0, 2);                               // metatable, members
        lua_pushinteger(state, ValueMember);
        lua_setfield(state, -2, "value");
        lua_pushinteger(state, AddMember);
        lua_setfield(state, -2, "add");
        // [-0, +3] The upvalues of both metamethods, in order; __newindex ignores the method.
        const auto pushUpvalues = [this] {
            lua_pushvalue(state, -1);                               // members
            lua_pushvalue(state, -3);                               // metatable
            lua_pushvalue(state, -1);
            lua_pushcclosure(state, addMethod, 1);                  // add
        };
        pushUpvalues();
        lua_pushcclosure(state, hostIndex, 3);
        lua_setfield(state, -3, "__index");
        pushUpvalues();
        lua_pushcclosure(state, hostNewIndex, 3);
        lua_setfield(state, -3, "__newindex");
        lua_pop(state, 2);
        lua_pushcfunction(state, connectSignal);
        lua_setglobal(state, "connect");
    }
    ~Engine() { lua_close(state); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void publish(const char *name, BenchHost *host)
    {
        pushHost(state, host);
        lua_setglobal(state, name);
    }

    // Runs a chunk and leaves its first result on the stack; on failure the error message.
    bool evaluate(const QString &script)
    {
        const QByteArray text = script.toUtf8();
        return luaL_loadbuffer(state, text.constData(), size_t(text.size()), "chunk") == LUA_OK
            && lua_pcall(state, 0, 1, 0) == LUA_OK;
    }

    QString error() const { return QString::fromUtf8(lua_tostring(state, -1)); }
};

bool evaluateNumber(benchmark::State &state, Engine &engine, const QString &script, double *result)
{
    const bool ok = engine.evaluate(script);
    if (!ok)
        bench::fail(state, engine.error());
    else
        *result = lua_tonumber(engine.state, -1);
    lua_pop(engine.state, 1);
    return ok;
}

// The raw binding's host function already is a plain lua_CFunction: there is nothing to remove.
int incFunction(lua_State *state)
{
    lua_pushinteger(state, luaL_checkinteger(state, 1) + 1);
    return 1;
}

// [-0, +0] The table at `index` as a map, by what the table holds rather than through a
// conversion for any Lua value; the map still stores QVariants, since a QVariantMap is the
// result. Non-string keys and values other than numbers, strings and booleans are skipped.
QVariantMap mapFromTable(lua_State *state, int index)
{
    QVariantMap map;
    lua_pushnil(state);
    while (lua_next(state, index < 0 ? index - 1 : index)) {
        // lua_type first: lua_tolstring would turn a number key into a string in place and
        // confuse lua_next.
        if (lua_type(state, -2) == LUA_TSTRING) {
            size_t length = 0;
            const char *key = lua_tolstring(state, -2, &length);
            const QString name = QString::fromUtf8(key, int(length));
            switch (lua_type(state, -1)) {
            case LUA_TNUMBER:
                map.insert(name, lua_tonumber(state, -1));
                break;
            case LUA_TSTRING:
                map.insert(name, QString::fromUtf8(lua_tostring(state, -1)));
                break;
            case LUA_TBOOLEAN:
                map.insert(name, bool(lua_toboolean(state, -1)));
                break;
            default:
                break;
            }
        }
        lua_pop(state, 1);
    }
    return map;
}

std::vector<BenchHost *> *s_wrapTargets = nullptr;

int wrapFunction(lua_State *state)
{
    pushHost(state, s_wrapTargets->at(size_t(luaL_checkinteger(state, 1) - 1)));
    return 1;
}

} // namespace

void W1_call_slot(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::callSlotLoop(n);
    Engine engine;
    BenchHost host;
    engine.publish("obj", &host);
    for (auto _ : state) {
        host.resetCalls();
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != bench::sumOneTo(n) + n || host.calls() != n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W2_read_property(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::readPropertyLoop(n);
    Engine engine;
    BenchHost host;
    host.setValue(7);
    engine.publish("obj", &host);
    for (auto _ : state) {
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != 7.0 * n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W3_write_property(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::writePropertyLoop(n);
    Engine engine;
    BenchHost host;
    engine.publish("obj", &host);
    for (auto _ : state) {
        host.setValue(-1);
        double ignored = 0;
        if (!evaluateNumber(state, engine, script, &ignored))
            break;
        if (host.value() != n) {
            bench::fail(state, QStringLiteral("final value %1").arg(host.value()));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W4_signal_to_script(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    Engine engine;
    BenchHost host;
    engine.publish("obj", &host);
    double ignored = 0;
    if (!evaluateNumber(state, engine, QStringLiteral("n = 0\n"
                                                      "connect(obj, 'ping', function(x) n = n + x end)\n"
                                                      "return 0"), &ignored))
        return;
    for (auto _ : state) {
        lua_pushinteger(engine.state, 0);
        lua_setglobal(engine.state, "n");
        for (int i = 1; i <= n; ++i)
            emit host.ping(i);
        lua_getglobal(engine.state, "n");
        const double sum = lua_tonumber(engine.state, -1);
        lua_pop(engine.state, 1);
        if (sum != bench::sumOneTo(n)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W5_call_host_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::callFunctionLoop(n);
    Engine engine;
    lua_pushcfunction(engine.state, incFunction);
    lua_setglobal(engine.state, "inc");
    for (auto _ : state) {
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != bench::sumOneTo(n) + n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

// The raw binding already calls f through the bare stack API, so this is the same code: a
// registry reference, two pushes and lua_pcall. A registry reference beats lua_getglobal, which
// would look the name up in the globals table on every call.
void W6_call_script_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::HostCallCount);
    Engine engine;
    double ignored = 0;
    if (!evaluateNumber(state, engine, bench::lua::scriptFunction(), &ignored))
        return;
    lua_State *L = engine.state;
    lua_getglobal(L, "f");
    const int f = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, f);
            lua_pushinteger(L, i);
            lua_pushinteger(L, 1);
            if (lua_pcall(L, 2, 1, 0) == LUA_OK)
                sum += lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        if (sum != bench::sumOneTo(n) + n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

// The same chunk as everywhere else; only the conversion is direct (mapFromTable).
void W7_table_to_variantmap(benchmark::State &state)
{
    const int n = bench::scaled(bench::TableConversionCount);
    const QString script = bench::lua::tableResult();
    Engine engine;
    double ignored = 0;
    if (!evaluateNumber(state, engine, bench::lua::table(), &ignored))
        return;
    for (auto _ : state) {
        qint64 checksum = 0;
        for (int i = 0; i < n; ++i) {
            QVariantMap map;
            if (engine.evaluate(script) && lua_type(engine.state, -1) == LUA_TTABLE)
                map = mapFromTable(engine.state, -1);
            lua_pop(engine.state, 1);
            checksum += map.size() + map.value(QStringLiteral("k1000")).toInt();
        }
        if (checksum != qint64(n) * (bench::TableKeyCount + 1000)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(checksum));
            break;
        }
    }
    bench::reportOps(state, n);
}

// W8 has no meta-object layer to remove: an engine is a state with the standard libraries and
// one metatable, a wrapper a userdata holding a pointer, as in the raw binding.
void W8_engine_create_destroy(benchmark::State &state)
{
    for (auto _ : state) {
        Engine engine;
        benchmark::DoNotOptimize(engine.state);
    }
    bench::reportOps(state, 1);
}

void W8_memory_per_engine(benchmark::State &state)
{
    const int count = bench::scaled(bench::EngineCount);
    // Whatever the first engine of a process initialises once is not a per-engine cost.
    {
        Engine first;
        first.evaluate(bench::lua::trivial());
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<Engine>> engines;
        engines.reserve(size_t(count));
        const qint64 before = bench::residentBytes();
        for (int i = 0; i < count; ++i) {
            engines.push_back(std::make_unique<Engine>());
            engines.back()->evaluate(bench::lua::trivial());
        }
        const qint64 after = bench::residentBytes();
        bench::reportBytes(state, before, after, count);
    }
}

void W8_memory_per_wrapper(benchmark::State &state)
{
    const int count = bench::scaled(bench::WrapperCount);
    // The objects and the engine exist before the baseline: only the wrappers are measured.
    QObject parent;
    std::vector<BenchHost *> objects;
    objects.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        objects.push_back(new BenchHost(&parent));
    s_wrapTargets = &objects;
    Engine engine;
    lua_pushcfunction(engine.state, wrapFunction);
    lua_setglobal(engine.state, "wrap");
    double ignored = 0;
    evaluateNumber(state, engine, QStringLiteral("local first = wrap(1) return 0"), &ignored);
    lua_gc(engine.state, LUA_GCCOLLECT, 0);
    for (auto _ : state) {
        const qint64 before = bench::residentBytes();
        double kept = 0;
        if (!evaluateNumber(state, engine, bench::lua::wrapLoop(count), &kept))
            break;
        lua_gc(engine.state, LUA_GCCOLLECT, 0);
        const qint64 after = bench::residentBytes();
        if (kept != count) {
            bench::fail(state, QStringLiteral("kept %1 wrappers").arg(kept));
            break;
        }
        bench::reportBytes(state, before, after, count);
    }
    s_wrapTargets = nullptr;
}
