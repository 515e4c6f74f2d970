#include <luaengine.h>

#include <QtCore/qpoint.h>
#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

// What hostile or careless scripts do to published objects: each row must end in its own error
// message or a neutral result, with the host and the engine intact afterwards.

class Target : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int size READ size WRITE setSize)
    Q_PROPERTY(QString label MEMBER m_label)
    Q_PROPERTY(int collected READ collected)
public:
    explicit Target(LuaEngine *engine, QObject *parent = nullptr) : QObject(parent), m_engine(engine) { ++alive; }
    ~Target() override
    {
        --alive;
        emit dying();
    }

    int size() const { return m_size; }
    void setSize(int size) { m_size = size; }
    // A getter that runs a full collection while the script reads it.
    int collected() const
    {
        m_engine->collectGarbage();
        return 1;
    }

    static inline int alive = 0;

    LuaEngine *m_engine;
    int m_size = 3;
    QString m_label;

public slots:
    int add(int value) { return m_size += value; }
    QString echo(const QString &text) { return text; }
    bool take(Target *target) { return target != nullptr; }
    int measure(const QPoint &point) { return point.x() + point.y(); }
    void selfDelete() { delete this; }
    void collect() { m_engine->collectGarbage(); }
    // Uses the object after its signal has run a script's handlers.
    void pingThenGrow()
    {
        emit ping(1);
        ++m_size;
    }

signals:
    void ping(int n);
    void dying();
};

class Stranger : public QObject
{
    Q_OBJECT
public slots:
    void wave() {}
};

// relay(f, ...): f(...) called from the host, its error raised on in the caller.
static LuaValue relay(LuaContext *context, LuaEngine *engine)
{
    QList<LuaValue> arguments;
    for (int i = 1; i < context->argumentCount(); ++i)
        arguments << context->argument(i);
    if (!context->argument(0).isValid())
        return context->throwError(QStringLiteral("relay: nothing to call"));
    engine->clearExceptions();
    const QList<LuaValue> results = context->argument(0).call(arguments);
    if (engine->hasUncaughtException())
        return context->throwValue(engine->uncaughtException());
    return results.value(0);
}

// evalChunk(source): "ok", or "failed: " and the error of the nested evaluation.
static LuaValue evalChunk(LuaContext *context, LuaEngine *engine)
{
    engine->evaluate(context->argument(0).toString(), QStringLiteral("=nested"));
    const bool failed = engine->hasUncaughtException();
    const QString message = engine->uncaughtException().toString();
    engine->clearExceptions();
    return failed ? LuaValue(QStringLiteral("failed: ") + message) : LuaValue("ok");
}

static LuaValue collect(LuaContext *, LuaEngine *engine)
{
    engine->collectGarbage();
    return LuaValue();
}

static LuaValue argumentCount(LuaContext *context, LuaEngine *)
{
    return LuaValue(context->argumentCount());
}

static LuaValue makeOwned(LuaContext *, LuaEngine *engine)
{
    auto *target = new Target(engine);
    (new Target(engine, target))->setObjectName(QStringLiteral("kid"));
    return engine->newQObject(target, LuaEngine::EngineOwnership);
}

static LuaValue aliveCount(LuaContext *, LuaEngine *)
{
    return LuaValue(Target::alive);
}

class tst_BadInputs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { Target::alive = 0; }
    void hostileScripts_data();
    void hostileScripts();
};

void tst_BadInputs::initTestCase()
{
    qRegisterMetaType<Target *>();
}

void tst_BadInputs::hostileScripts_data()
{
    // The globals every script sees: obj (a Target with a child "kid"), stranger (an unrelated
    // class), gone (a wrapper whose Target the host deleted), text and point (variants of a
    // QString and a QPoint), and the native functions above as relay, evalChunk, collect, count,
    // make and alive; kill() deletes obj. An expected text that starts with "error: " is a part
    // of the recorded error; anything else is the first result as text.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // "this" that is not the method's object.
    QTest::newRow("this: number") << "return obj.add(5, 1)" << "error: Invalid 'this' object.";
    QTest::newRow("this: table") << "return obj.add({}, 1)" << "error: Invalid 'this' object.";
    QTest::newRow("this: io file") << "return obj.add(io.tmpfile(), 1)" << "error: Invalid 'this' object.";
    QTest::newRow("this: unrelated class") << "return obj.add(stranger, 1)" << "error: Invalid 'this' object.";
    QTest::newRow("this: deleted object") << "return obj.add(gone, 1)" << "error: Invalid 'this' object.";
    QTest::newRow("this: method object of an unrelated class") << "return obj.add(stranger.wave, 1)"
                                                                << "error: Invalid 'this' object.";
    QTest::newRow("this: method object stands for its object") << "return obj.add(obj.add, 1)" << "4";
    QTest::newRow("this: method object whose wrapper was collected")
        << "local m = obj.add obj = nil collectgarbage() collectgarbage() return m(m, 1)" << "4";
    QTest::newRow("this: method object of a deleted object") << "local m = obj.add kill() return m(m, 1)"
                                                             << "error: Invalid 'this' object.";

    // Deleted objects in every position.
    QTest::newRow("deleted: target of a kept method") << "local m = obj.add kill() return m(obj, 1)"
                                                      << "error: Invalid 'this' object.";
    QTest::newRow("deleted: members read nil") << "kill() return tostring(obj.size) .. tostring(obj.add)" << "nilnil";
    QTest::newRow("deleted: argument") << "return obj:take(gone)" << "false";
    QTest::newRow("deleted: receiver with its slot")
        << "local s = obj.kid local w = s.add kill() obj = make() obj.ping:connect(s, w) obj:ping(1) "
           "return obj.size" << "3";
    QTest::newRow("deleted: receiver with a function")
        << "local hits = 0 local s = obj.kid kill() obj = make() "
           "obj.ping:connect(s, function(n) hits = hits + n end) obj:ping(2) return hits" << "2";
    QTest::newRow("deleted: sender")
        << "local s = obj.ping local connect, disconnect = s.connect, s.disconnect kill() "
           "connect(s, function() end) disconnect(s) disconnect(s, s) return s(obj, 1)" << "error: Invalid 'this' object.";
    QTest::newRow("deleted: members of its method objects") << "local s = obj.ping kill() return tostring(s.connect)"
                                                            << "nil";
    QTest::newRow("deleted: owner with its child wrapped")
        << "local p = make() local k = p.kid p = nil collectgarbage() collectgarbage() "
           "return tostring(k.size) .. alive()" << "nil2";
    QTest::newRow("deleted: owner, then a call on the child")
        << "local k = obj.kid kill() return k:add(1)" << "error: attempt to call method 'add' (a nil value)";
    QTest::newRow("deleted: in its own slot") << "obj:selfDelete() return tostring(obj.size) .. alive()" << "nil0";
    QTest::newRow("deleted: by a signal handler during emission")
        << "obj.ping:connect(function() kill() end) obj:ping(1) return tostring(obj.size)" << "nil";

    // Userdata of another library in every position.
    QTest::newRow("io file: argument") << "return obj:add(io.tmpfile())" << "error: Incompatible parameters.";
    QTest::newRow("io file: receiver")
        << "local n = 0 obj.ping:connect(io.tmpfile(), function(v) n = v end) obj:ping(4) return n" << "4";
    // The file is no value the host can hold, so the connection has no receiver and calls nothing.
    QTest::newRow("io file: connected as the function")
        << "obj.ping:connect(io.tmpfile()) obj:ping(1) obj.ping:disconnect(io.tmpfile()) return obj.size" << "3";
    QTest::newRow("io file: signal") << "obj.ping.connect(io.tmpfile(), function() end)"
                                     << "error: Received invalid signal object.";
    QTest::newRow("io file: disconnect signal") << "obj.ping.disconnect(io.tmpfile()) return 1" << "1";
    QTest::newRow("io file: key of a write") << "local f = io.tmpfile() obj[f] = 5 return obj[f]" << "5";
    // Qt writes a declared property's default value for a value it cannot hold, as for nil.
    QTest::newRow("io file: value of a property write") << "obj.size = io.tmpfile() return obj.size" << "0";
    QTest::newRow("io file: value of a field write")
        << "local f = io.tmpfile() obj.note = f return io.type(obj.note)" << "file";

    // Variants of another type than the parameter.
    QTest::newRow("variant: QString for QPoint") << "return obj:measure(text)" << "error: Incompatible parameters.";
    QTest::newRow("variant: QPoint for int") << "return obj:add(point)" << "error: Incompatible parameters.";
    QTest::newRow("variant: QPoint for QString") << "return obj:echo(point)" << "error: Incompatible parameters.";
    QTest::newRow("variant: QPoint for an object") << "return obj:take(point)" << "error: Incompatible parameters.";
    QTest::newRow("variant: QPoint fits") << "return obj:measure(point)" << "3";

    // Recursion until a stack runs out.
    QTest::newRow("recursion: Lua stack") << "local function f() return 1 + f() end return f()"
                                          << "error: stack overflow";
    // At the limit of nested C calls not even the argument can be read; relay raises then, and
    // Lua reports the overflow in place of that error.
    QTest::newRow("recursion: through a native function")
        << "local function f() return relay(f) end return f()" << "error: C stack overflow";
    QTest::newRow("recursion: through a native function, caught at each level")
        << "local function f() local ok, e = pcall(relay, f) return ok and e or e end return f()"
        << "C stack overflow";
    // A failing handler stays out of the emitting script, and out of the record of the chunk
    // that succeeded around it.
    QTest::newRow("recursion: through a method call")
        << "obj.ping:connect(function(n) obj:ping(n + 1) end) obj:ping(1) return 1" << "1";
    QTest::newRow("recursion: handlers emitting each other's signals")
        << "local k = obj.kid obj.ping:connect(function(n) k.ping(k, n) end) "
           "k.ping:connect(function(n) obj.ping(obj, n) end) obj:ping(1) return 1" << "1";

    QTest::newRow("recursion: a signal connected to a slot that emits it")
        << "obj.ping:connect(obj, obj.pingThenGrow) obj:pingThenGrow() obj.ping:disconnect(obj) "
           "local n = 0 obj.ping:connect(function() n = n + 1 end) obj:ping(1) return tostring(obj.size > 4) .. n"
        << "true1";

    // Errors when collection deletes objects.
    QTest::newRow("error in a handler of an owned object's destruction")
        << "local o = make() o.dying:connect(function() error('boom in destructor') end) o = nil "
           "collectgarbage() collectgarbage() return alive()" << "2";
    QTest::newRow("nested evaluation fails")
        << "local r = evalChunk('error(\"inner\")') return r .. ' ' .. obj.size" << "failed: nested:1: inner 3";
    QTest::newRow("nested evaluation does not load")
        << "local r = evalChunk('return +') return r .. ' ' .. obj.size" << "failed: nested:1: unexpected symbol near '+' 3";

    // Large and odd strings.
    QTest::newRow("huge string through a property")
        << "obj.label = string.rep('x', 50 * 1024 * 1024) return #obj.label" << "52428800";
    QTest::newRow("huge string through a slot")
        << "return #obj:echo(string.rep('y', 50 * 1024 * 1024))" << "52428800";
    QTest::newRow("NUL byte in an argument") << "return obj:echo('a\\0b')" << QString::fromLatin1("a\0b", 3);
    QTest::newRow("NUL byte in a property write") << "obj.label = 'c\\0d' return obj.label" << QString::fromLatin1("c\0d", 3);
    QTest::newRow("10,000 arguments to a native function")
        << "local t = {} for i = 1, 10000 do t[i] = i end return count(table.unpack(t))" << "10000";
    QTest::newRow("10,000 results through a native function")
        << "local t = {} for i = 1, 10000 do t[i] = i end "
           "return select('#', relay(function() return table.unpack(t) end))" << "1";
    QTest::newRow("10,000 results from a signal handler")
        << "local t = {} for i = 1, 10000 do t[i] = i end "
           "obj.ping:connect(function() return table.unpack(t) end) obj:ping(1) return 1" << "1";

    // Error values that resist being shown.
    QTest::newRow("error table with a raising __tostring")
        << "error(setmetatable({}, { __tostring = function() error('no text') end }))" << "error: ";
    QTest::newRow("same, from a signal handler")
        << "obj.ping:connect(function() error(setmetatable({}, { __tostring = function() error('x') end })) end) "
           "obj:ping(1)" << "<none>";
    QTest::newRow("same, through a native function")
        << "relay(function() error(setmetatable({}, { __tostring = function() error('x') end })) end)" << "error: ";

    // Collection from inside every kind of callback.
    QTest::newRow("collect: native function") << "for i = 1, 20 do make() collect() end return alive()" << "2";
    QTest::newRow("collect: Lua called by a native function")
        << "return relay(function() make() collectgarbage() return alive() end)" << "2";
    QTest::newRow("collect: slot") << "for i = 1, 20 do make() obj:collect() end return alive()" << "2";
    QTest::newRow("collect: property read") << "for i = 1, 20 do make() local c = obj.collected end return alive()"
                                            << "2";
    QTest::newRow("collect: signal handler")
        << "obj.ping:connect(function() make() collectgarbage() end) for i = 1, 20 do obj:ping(i) end return alive()"
        << "2";
    QTest::newRow("collect: finaliser of a script table")
        << "for i = 1, 20 do setmetatable({}, { __gc = function() make() collectgarbage() end }) end "
           "collectgarbage() return 1" << "1";
    QTest::newRow("collect: finaliser calling a slot")
        << "for i = 1, 20 do setmetatable({}, { __gc = function() obj:collect() end }) end "
           "collectgarbage() return obj.size" << "3";

    // The shared metatables hide from scripts without the debug library.
    QTest::newRow("metatable: hidden from getmetatable")
        << "return tostring(getmetatable(obj)) .. tostring(getmetatable(obj.add)) .. tostring(getmetatable(point))"
        << "falsefalsefalse";
    QTest::newRow("metatable: refused by setmetatable")
        << "return setmetatable(obj, {})" << "error: bad argument #1 to 'setmetatable' (table expected, got userdata)";

    // Rewiring the shared metatable.
    QTest::newRow("metatable: __index replaced")
        << "debug.getmetatable(obj).__index = function(o, k) return k end return obj.size" << "size";
    QTest::newRow("metatable: __gc removed")
        << "debug.getmetatable(obj).__gc = nil for i = 1, 50 do make().note = {} end collectgarbage() return 1" << "1";
    QTest::newRow("metatable: __call without arguments") << "return select('#', debug.getmetatable(obj).__call())" << "0";
    QTest::newRow("metatable: __call on an object") << "return select('#', debug.getmetatable(obj).__call(obj, 1, 2))" << "0";
    QTest::newRow("metatable: __call on a method alone") << "return debug.getmetatable(obj).__call(obj.add)"
                                                         << "error: Invalid 'this' object.";
    QTest::newRow("metatable: __call on an io file") << "return select('#', debug.getmetatable(obj).__call(io.tmpfile(), obj))"
                                                     << "0";
    QTest::newRow("metatable: __call on a native function with odd this")
        << "return debug.getmetatable(obj).__call(count, nil, {}, io.tmpfile())" << "3";
    // With the debug library a script can call __gc itself: the record is released then, as
    // the collector would, unless a running call holds it or its object.
    QTest::newRow("metatable: __gc twice on an owned object")
        << "local o = make() local gc = debug.getmetatable(o).__gc gc(o) gc(o) return tostring(o.size) .. alive()"
        << "nil2";
    QTest::newRow("metatable: __gc twice on a host object")
        << "local gc = debug.getmetatable(obj).__gc gc(obj) gc(obj) obj.note = 1 return tostring(obj.size) .. obj.note"
        << "nil1";
    // A method object owns nothing: releasing it leaves it working.
    QTest::newRow("metatable: __gc on a method object, then a call")
        << "local m = obj.add debug.getmetatable(obj).__gc(m) return m(obj, 1) + m(m, 1)" << "9";
    QTest::newRow("metatable: __gc on a native function, then a call")
        << "debug.getmetatable(count).__gc(count) return count(1, 2)" << "2";
    QTest::newRow("metatable: __gc on a variant, then a call")
        << "debug.getmetatable(point).__gc(point) return obj:measure(point)" << "error: Incompatible parameters.";
    QTest::newRow("metatable: __gc from a handler while the owned object's slot runs")
        << "local o = make() local gc = debug.getmetatable(o).__gc o.ping:connect(function() gc(o) end) "
           "o:pingThenGrow() return tostring(o.size) .. alive()" << "44";
    // A finaliser swapped in saves a wrapper; the real one, put back and called on the saved
    // wrapper from a handler while its object's slot runs, must not delete the object.
    QTest::newRow("metatable: swapping __gc needs the debug library")
        << "getmetatable(obj).__gc = function() end" << "error: attempt to index a boolean value";
    QTest::newRow("metatable: real __gc on a resurrected wrapper in its slot")
        << "local mt = debug.getmetatable(obj) local gc, saved = mt.__gc "
           "mt.__gc = function(o) saved = saved or o end make() collectgarbage() collectgarbage() mt.__gc = gc "
           "saved.ping:connect(function() gc(saved) end) saved:pingThenGrow() "
           "return tostring(saved.size) .. alive()" << "44";
    QTest::newRow("metatable: __index and __newindex on foreign values")
        << "local mt = debug.getmetatable(obj) mt.__newindex(io.tmpfile(), 'x', 1) mt.__newindex(5, 'x', 1) "
           "return tostring(mt.__index(io.tmpfile(), 'x')) .. tostring(mt.__index({}, nil))" << "nilnil";

    // Coroutines.
    QTest::newRow("coroutine: yield inside a native function")
        << "local co = coroutine.create(function() return relay(function() coroutine.yield(1) end) end) "
           "local ok, message = coroutine.resume(co) return message"
        << "attempt to yield across a C-call boundary";
    QTest::newRow("coroutine: yield inside a signal handler")
        << "obj.ping:connect(function() coroutine.yield(1) end) "
           "local co = coroutine.create(function() obj:ping(1) return 'done' end) "
           "local ok, result = coroutine.resume(co) return result" << "done";
    QTest::newRow("coroutine: yield as __index")
        << "local mt = debug.getmetatable(obj) local index = mt.__index mt.__index = coroutine.yield "
           "local co = coroutine.create(function() return obj.size end) "
           "local ok, object, key = coroutine.resume(co) mt.__index = index return key" << "size";
    QTest::newRow("coroutine: method call between yields")
        << "local co = coroutine.wrap(function(a) local b = coroutine.yield(obj:add(a)) return obj:add(b) end) "
           "co(1) return co(2)" << "6";
}

void tst_BadInputs::hostileScripts()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);

    // Deleted on every way out, after the engine.
    struct HostObjects
    {
        QPointer<Target> target;
        QPointer<Stranger> stranger = new Stranger;
        ~HostObjects()
        {
            delete target;
            delete stranger;
        }
    } objects;
    QPointer<Target> &host = objects.target;
    QPointer<Stranger> &stranger = objects.stranger;
    {
        LuaEngine engine;
        host = new Target(&engine);
        (new Target(&engine, host))->setObjectName(QStringLiteral("kid"));
        auto *deleted = new Target(&engine);
        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("obj"), engine.newQObject(host));
        globals.setProperty(QStringLiteral("stranger"), engine.newQObject(stranger));
        globals.setProperty(QStringLiteral("gone"), engine.newQObject(deleted));
        delete deleted;
        globals.setProperty(QStringLiteral("text"), engine.newVariant(QStringLiteral("1, 2")));
        globals.setProperty(QStringLiteral("point"), engine.newVariant(QPoint(1, 2)));
        globals.setProperty(QStringLiteral("relay"), engine.newFunction(relay));
        globals.setProperty(QStringLiteral("evalChunk"), engine.newFunction(evalChunk));
        globals.setProperty(QStringLiteral("collect"), engine.newFunction(collect));
        globals.setProperty(QStringLiteral("count"), engine.newFunction(argumentCount));
        globals.setProperty(QStringLiteral("make"), engine.newFunction(makeOwned));
        globals.setProperty(QStringLiteral("alive"), engine.newFunction(aliveCount));
        globals.setProperty(QStringLiteral("kill"), engine.newFunction([](LuaContext *, LuaEngine *engine) {
            delete engine->globalTable().property(QStringLiteral("obj")).toQObject();
            return LuaValue();
        }));

        const QList<LuaValue> results = engine.evaluate(script, QStringLiteral("=row"));
        const QString outcome = engine.hasUncaughtException()
            ? QStringLiteral("error: ") + engine.uncaughtException().toString()
            : results.isEmpty() ? QStringLiteral("<none>")
            : results.first().isNull() ? QStringLiteral("nil") : results.first().toString();
        if (expected.startsWith(QLatin1String("error: ")))
            QVERIFY2(outcome.startsWith(QLatin1String("error: ")) && outcome.contains(expected.mid(7)),
                     qPrintable(outcome.left(200)));
        else
            QCOMPARE(outcome.left(200), expected);

        // The engine goes on as before.
        engine.collectGarbage();
        QCOMPARE(engine.evaluate(QStringLiteral("local t = {} for i = 1, 100 do t[i] = tostring(i) end "
                                                "return #t == 100 and stranger.wave and 1")).value(0).toInteger(), 1);
        QVERIFY(!engine.hasUncaughtException());
    }
    // Objects the engine owned are gone with it; the host's are left to the host.
    QCOMPARE(Target::alive, host ? 2 : 0);
    QVERIFY(stranger);
}

QTEST_GUILESS_MAIN(tst_BadInputs)
#include "tst_badinputs.moc"
