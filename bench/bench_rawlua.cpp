// The floor: a minimal hand-written binding of Lua to Qt's meta-object system, doing the
// same work as the other systems with nothing a straightforward binding would not do. Names
// are looked up on every access, and arguments and results travel through QVariant.

#include "benchcommon.h"
#include "benchhost.h"

#include <QtCore/qmetaobject.h>
#include <QtCore/qvarlengtharray.h>

#include <lua.hpp>

#include <memory>
#include <vector>

namespace {

// Qt 6 takes QMetaType where Qt 5 takes the type id.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
QVariant variantOf(int type, const void *data) { return QVariant(QMetaType(type), data); }
bool convertTo(QVariant &value, int type) { return value.convert(QMetaType(type)); }
#else
QVariant variantOf(int type, const void *data) { return QVariant(type, data); }
bool convertTo(QVariant &value, int type) { return value.convert(type); }
#endif

const char ObjectMetatable[] = "bench.QObject";

QObject *toObject(lua_State *state, int index)
{
    return *static_cast<QObject **>(luaL_checkudata(state, index, ObjectMetatable));
}

// [-0, +1]
void pushObject(lua_State *state, QObject *object)
{
    *static_cast<QObject **>(lua_newuserdata(state, sizeof(QObject *))) = object;
    luaL_setmetatable(state, ObjectMetatable);
}

// [-0, +1]
void pushVariant(lua_State *state, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        lua_pushboolean(state, value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        lua_pushnumber(state, value.toDouble());
        break;
    case QMetaType::QString: {
        const QByteArray text = value.toString().toUtf8();
        lua_pushlstring(state, text.constData(), size_t(text.size()));
        break;
    }
    case QMetaType::QObjectStar:
        pushObject(state, value.value<QObject *>());
        break;
    default:
        lua_pushnil(state);
    }
}

// [-0, +0]
QVariant variantAt(lua_State *state, int index)
{
    switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
        return bool(lua_toboolean(state, index));
    case LUA_TNUMBER:
        return lua_tonumber(state, index);
    case LUA_TSTRING:
        return QString::fromUtf8(lua_tostring(state, index));
    case LUA_TUSERDATA:
        return QVariant::fromValue(toObject(state, index));
    case LUA_TTABLE: {
        QVariantMap map;
        lua_pushnil(state);
        while (lua_next(state, index < 0 ? index - 1 : index)) {
            // Keys are copied before the conversion: lua_tostring would turn a number key into
            // a string in place and confuse lua_next.
            lua_pushvalue(state, -2);
            map.insert(QString::fromUtf8(lua_tostring(state, -1)), variantAt(state, -2));
            lua_pop(state, 2);
        }
        return map;
    }
    default:
        return QVariant();
    }
}

// A method read from an object: upvalue 1 is its method index, the object comes first.
int invokeMethod(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const int index = int(lua_tointeger(state, lua_upvalueindex(1)));
    const QMetaMethod method = object->metaObject()->method(index);
    const int count = method.parameterCount();
    if (lua_gettop(state) - 1 < count)
        return luaL_error(state, "%d arguments expected", count);
    QVarLengthArray<QVariant, 9> values(count + 1);
    QVarLengthArray<void *, 9> arguments(count + 1);
    for (int i = 1; i <= count; ++i) {
        values[i] = variantAt(state, i + 1);
        if (!convertTo(values[i], method.parameterType(i - 1)))
            return luaL_error(state, "argument %d has the wrong type", i);
        arguments[i] = values[i].data();
    }
    const int returnType = method.returnType();
    if (returnType != QMetaType::Void) {
        values[0] = variantOf(returnType, nullptr);
        arguments[0] = values[0].data();
    } else {
        arguments[0] = nullptr;
    }
    object->qt_metacall(QMetaObject::InvokeMetaMethod, index, arguments.data());
    if (returnType == QMetaType::Void)
        return 0;
    pushVariant(state, values[0]);
    return 1;
}

int methodIndex(const QMetaObject *metaObject, const char *name)
{
    for (int i = metaObject->methodCount() - 1; i >= 0; --i) {
        if (metaObject->method(i).name() == name)
            return i;
    }
    return -1;
}

int objectIndex(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    const QMetaObject *metaObject = object->metaObject();
    const int property = metaObject->indexOfProperty(name);
    if (property >= 0) {
        pushVariant(state, metaObject->property(property).read(object));
        return 1;
    }
    const int method = methodIndex(metaObject, name);
    if (method < 0) {
        lua_pushnil(state);
        return 1;
    }
    lua_pushinteger(state, method);
    lua_pushcclosure(state, invokeMethod, 1);
    return 1;
}

int objectNewIndex(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    const QMetaObject *metaObject = object->metaObject();
    const int property = metaObject->indexOfProperty(name);
    if (property < 0 || !metaObject->property(property).write(object, variantAt(state, 3)))
        return luaL_error(state, "cannot write property %s", name);
    return 0;
}

// Receives one signal through a dynamic slot, the index just past QObject's own methods, and
// calls a Lua function with the signal's arguments.
class LuaSlot : public QObject
{
public:
    LuaSlot(lua_State *state, int functionRef, const QMetaMethod &signal, QObject *parent)
        : QObject(parent), m_state(state), m_functionRef(functionRef)
    {
        for (int i = 0; i < signal.parameterCount(); ++i)
            m_parameterTypes.append(signal.parameterType(i));
    }

    static int slotIndex() { return QObject::staticMetaObject.methodCount(); }

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override
    {
        id = QObject::qt_metacall(call, id, arguments);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        if (id == 0) {
            lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_functionRef);
            for (int i = 0; i < m_parameterTypes.size(); ++i)
                pushVariant(m_state, variantOf(m_parameterTypes.at(i), arguments[i + 1]));
            if (lua_pcall(m_state, m_parameterTypes.size(), 0, 0) != LUA_OK) {
                qWarning("signal handler failed: %s", lua_tostring(m_state, -1));
                lua_pop(m_state, 1);
            }
        }
        return -1;
    }

private:
    lua_State *m_state;
    int m_functionRef;
    QVector<int> m_parameterTypes;
};

// connect(object, signalName, function). A global function rather than signal:connect(f),
// since methods are plain closures here; the call happens once, outside the timed part.
int connectSignal(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    luaL_checktype(state, 3, LUA_TFUNCTION);
    const QMetaObject *metaObject = object->metaObject();
    const int signal = methodIndex(metaObject, name);
    if (signal < 0 || metaObject->method(signal).methodType() != QMetaMethod::Signal)
        return luaL_error(state, "no signal %s", name);
    lua_pushvalue(state, 3);
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
    // The receiver is a child of the sender, so it lives exactly as long as the connection.
    auto *receiver = new LuaSlot(state, ref, metaObject->method(signal), object);
    QMetaObject::connect(object, signal, receiver, LuaSlot::slotIndex());
    return 0;
}

// A Lua state with the standard libraries and the object binding: what the other systems
// call an engine.
struct Engine
{
    lua_State *state = luaL_newstate();

    Engine()
    {
        luaL_openlibs(state);
        luaL_newmetatable(state, ObjectMetatable);
        lua_pushcfunction(state, objectIndex);
        lua_setfield(state, -2, "__index");
        lua_pushcfunction(state, objectNewIndex);
        lua_setfield(state, -2, "__newindex");
        lua_pop(state, 1);
        lua_pushcfunction(state, connectSignal);
        lua_setglobal(state, "connect");
    }
    ~Engine() { lua_close(state); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void publish(const char *name, QObject *object)
    {
        pushObject(state, object);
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

int incFunction(lua_State *state)
{
    lua_pushinteger(state, luaL_checkinteger(state, 1) + 1);
    return 1;
}

std::vector<BenchHost *> *s_wrapTargets = nullptr;

int wrapFunction(lua_State *state)
{
    pushObject(state, s_wrapTargets->at(size_t(luaL_checkinteger(state, 1) - 1)));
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

void W6_call_script_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::HostCallCount);
    Engine engine;
    double ignored = 0;
    if (!evaluateNumber(state, engine, bench::lua::scriptFunction(), &ignored))
        return;
    lua_State *L = engine.state;
    // A registry reference is the raw equivalent of holding the function in a value handle.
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
            if (engine.evaluate(script))
                map = variantAt(engine.state, -1).toMap();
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
