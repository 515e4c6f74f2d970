/*
 * Tests the internals that keep Lua stacks, call frames and stored references in balance while
 * host and Lua code call each other. The tests drive an engine through its public interface or
 * through the private guards, then compare the main stack's height, the number of frames and the
 * slot numbers of references with what they were before. Native functions called from scripts
 * cannot hand their findings straight to a test, so they write them into the static `observed`,
 * which is cleared before each test and read once the script has returned. The tests that take
 * data rows run the same check over several scripts or operations.
 */
#include <luaengine.h>

#include "engine/contextguard_p.h"
#include "engine/luacontext_p.h"
#include "engine/luaengine_p.h"
#include "engine/protectedrun_p.h"
#include "engine/stackguard_p.h"
#include "bridge/objectguards_p.h"
#include "value/luavalue_p.h"

#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <vector>

using namespace MirtalunePrivate;

using Operation = std::function<void(LuaEngine &)>;
// The data-driven test stores its operations in a QVariant column, which needs the function type
// registered as a metatype.
Q_DECLARE_METATYPE(Operation)

static lua_State *mainState(LuaEngine &engine)
{
    // The first frame is the root one, which stays for the engine's whole life, so this gives the
    // main state even while a coroutine or a native call is current.
    return LuaEnginePrivate::get(&engine)->m_frames.first().state;
}

// The root frame counts too, so an idle engine has depth 1 and a native function called straight
// from a script sees 2.
static int depth(LuaEngine *engine)
{
    return LuaEnginePrivate::get(engine)->m_frames.size();
}

// Slot numbers make sharing and reuse visible: two values with equal slots refer to one stored Lua
// value. Values of other kinds occupy no slot and give LUA_NOREF, so a test can also see that a
// slot was let go.
static int slotOf(const LuaValue &value)
{
    const auto d = LuaValuePrivate::get(value);
    return d->m_kind == LuaValuePrivate::Referenced ? d->m_ref : LUA_NOREF;
}

// What native functions saw while they ran; reset by each test that uses it.
struct Observed
{
    // The state is recorded by two routes, through the engine's current context here and through
    // the context handed to the function below. Both must name the coroutine that made the call.
    lua_State *state = nullptr;
    lua_State *contextState = nullptr;
    // Kept only to compare addresses. The context belongs to a call that has ended by the time a
    // test looks at it.
    LuaContext *current = nullptr;
    int depth = 0;
    int innerDepth = 0;
    bool sentinelDestroyed = false;
    int heldSlot = LUA_NOREF;
    // True when the height of the function's own stack and the depth were the same after calling
    // back into Lua as before.
    bool callKeptTop = false;
    bool callFailed = false;
    LuaValue value;
};
static Observed observed;

// Returns a fresh table instead of nothing, so that a script can go on using the result and so
// prove that it arrived on the right stack.
static LuaValue recordState(LuaContext *context, LuaEngine *engine)
{
    observed.state = stateOf(engine->currentContext());
    observed.contextState = stateOf(context);
    observed.current = engine->currentContext();
    observed.depth = depth(engine);
    return engine->newObject();
}

static LuaValue recordInnerDepth(LuaContext *, LuaEngine *engine)
{
    observed.innerDepth = depth(engine);
    return LuaValue();
}

// Calls its first argument, a Lua function, from the host.
static LuaValue callArgument(LuaContext *context, LuaEngine *engine)
{
    observed.depth = depth(engine);
    const int top = lua_gettop(stateOf(context));
    const QList<LuaValue> results = context->argument(0).call();
    observed.callKeptTop = lua_gettop(stateOf(context)) == top && depth(engine) == observed.depth;
    // A function that succeeds without returning anything also gives an empty list, so only the
    // pending exception marks the call as failed.
    observed.callFailed = results.isEmpty() && engine->hasUncaughtException();
    return results.isEmpty() ? LuaValue() : results.first();
}

// Lives in a frame that a Lua error tears down, so it reports its destruction through the static
// `observed`; nothing local would survive to be read.
struct Sentinel
{
    ~Sentinel() { observed.sentinelDestroyed = true; }
};

// Raises a Lua error straight through its own frame, which holds host objects.
static LuaValue raiseThroughFrame(LuaContext *context, LuaEngine *engine)
{
    // Sentinel, held value and guard are all alive when the error is raised. Their destructors run
    // only if Lua's error unwinds C++ frames, which is what the tests using this function depend
    // on.
    Sentinel sentinel;
    const LuaValue held = engine->newObject();
    observed.heldSlot = slotOf(held);
    StackGuard guard(context);
    // Leaves one value above the guard's starting height on purpose: the guard is then destroyed
    // by an unwinding error with the stack unbalanced, and must not take that for a mistake of the
    // code in its scope.
    lua_pushinteger(stateOf(context), 1);
    // Does not return, so the statement below serves only the function's return type.
    luaL_error(stateOf(context), "raised through the host");
    return LuaValue();
}

static LuaValue throwString(LuaContext *context, LuaEngine *)
{
    // throwError() comes back to the caller, so the thrown value can be read from the context on
    // the next line, before the function returns and the error reaches the script.
    context->throwError(QStringLiteral("text"));
    observed.value = LuaContextPrivate::get(context)->m_thrownValue;
    return LuaValue();
}

static LuaValue throwArgument(LuaContext *context, LuaEngine *)
{
    // Throws the caller's own value, so the test can check that the script catches the same table
    // and not a copy.
    context->throwValue(context->argument(0));
    observed.value = LuaContextPrivate::get(context)->m_thrownValue;
    return LuaValue();
}

class Pinger : public QObject
{
    Q_OBJECT
signals:
    void ping(int value);
};

// Emits signals of the host, one with a plain argument and one with a string, to `handler`.
static void deliverTo(LuaEngine &engine, const QString &handler)
{
    // The sender lives on this function's stack, so it is destroyed before the caller measures the
    // Lua stack. The script's global `sender` then still refers to an object that is gone.
    Pinger sender;
    engine.globalTable().setProperty(QStringLiteral("sender"), engine.newQObject(&sender));
    engine.evaluate(QStringLiteral("local h = %1 sender.ping:connect(h) sender.objectNameChanged:connect(h)").arg(handler));
    // Each round gives two deliveries, 200 in all. objectNameChanged is emitted only when the name
    // really changes, which is why each round sets a different number.
    for (int i = 0; i < 100; ++i) {
        emit sender.ping(i);
        sender.setObjectName(QString::number(i));
    }
}

class tst_InternalGuards : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void objectGuardsOutliveAddressReuse();
    void mainStackEmptyAfterConstruction();
    void stackGuard_data();
    void stackGuard();
    void guardWithoutState();
    void stackGuardLeavesUnwindingToLua();
    void contextGuardPushesAndPops();
    void createContext();
    void copiesShareTheSlot();
    void moveKeepsTheSlot();
    void releasedSlotIsReused();
    void coroutineStackSharesValueTable();
    void nativeCallInCoroutine();
    void nestedNativeCallsDepth();
    void errorsLeaveStacksAtRoot_data();
    void errorsLeaveStacksAtRoot();
    void luaErrorRunsHostDestructors();
    void thrownValues();
    void operationsKeepStackHeight_data();
    void operationsKeepStackHeight();
};

void tst_InternalGuards::init()
{
    // Also drops the LuaValue kept from the test before. After thrownValues() that is a table
    // whose engine has already been destroyed, so the release here happens without an engine.
    observed = Observed();
}

void tst_InternalGuards::mainStackEmptyAfterConstruction()
{
    // Whatever set of libraries is loaded, construction must leave nothing on the main stack and
    // only the root frame in place. The other tests count heights from that state.
    for (int flags : { 0, 0x3FF, 0x001, 0x400 }) {
        LuaEngine engine{ LuaEngine::StandardLibraries(QFlag(flags)), nullptr };
        QCOMPARE(lua_gettop(mainState(engine)), 0);
        QCOMPARE(depth(&engine), 1);
        QCOMPARE(stateOf(engine.currentContext()), mainState(engine));
        QCOMPARE(engine.currentContext()->engine(), &engine);
    }
}

void tst_InternalGuards::stackGuard_data()
{
    QTest::addColumn<bool>("byContext");
    QTest::addColumn<int>("pushed");
    QTest::addColumn<int>("popped");
    // The expected height follows from the three starting values. With push 3, pop 1 the code ends
    // at 3 + 3 - 1 = 5 and the guard cuts it back to 3; with pop 2 it ends at 1, which the guard
    // does not fill up again.
    QTest::addColumn<int>("expectedTop");
    // Three values lie on the stack when the guard starts. Code that leaves the stack
    // unbalanced fails the guard's assertion in a debug build; a release build pops what is left
    // and leaves what was popped below it.
    for (bool byContext : { false, true }) {
        const char *form = byContext ? "context" : "state";
        QTest::addRow("%s: nothing", form) << byContext << 0 << 0 << 3;
        QTest::addRow("%s: push 2, pop 2", form) << byContext << 2 << 2 << 3;
#ifdef QT_NO_DEBUG
        QTest::addRow("%s: push 3, pop 1", form) << byContext << 3 << 1 << 3;
        QTest::addRow("%s: pop below the guard", form) << byContext << 0 << 2 << 1;
        QTest::addRow("%s: push 1, pop 3", form) << byContext << 1 << 3 << 1;
#endif
    }
}

void tst_InternalGuards::stackGuard()
{
    QFETCH(bool, byContext);
    QFETCH(int, pushed);
    QFETCH(int, popped);
    QFETCH(int, expectedTop);
    LuaEngine engine;
    lua_State *state = mainState(engine);
    for (int i = 0; i < 3; ++i)
        lua_pushinteger(state, i);
    {
        // Held by pointer because the constructor is chosen at run time; the guard still ends with
        // the enclosing block, before the height is checked.
        std::unique_ptr<StackGuard> guard(byContext ? new StackGuard(engine.currentContext())
                                                    : new StackGuard(state));
        // Values from 10 upwards differ from the 0, 1 and 2 below them, so a pushed value left in
        // a checked place would show.
        for (int i = 0; i < pushed; ++i)
            lua_pushinteger(state, 10 + i);
        lua_pop(state, popped);
    }
    QCOMPARE(lua_gettop(state), expectedTop);
    // What stays is what was there, never refilled values.
    for (int i = 1; i <= expectedTop; ++i)
        QCOMPARE(int(lua_tointeger(state, i)), i - 1);
    // Clears the stack before the engine is destroyed, as the other tests that push by hand do.
    lua_settop(state, 0);
}

void tst_InternalGuards::guardWithoutState()
{
    LuaEngine engine;
    LuaContext blank;
    lua_pushinteger(mainState(engine), 1);
    {
        // The casts choose between the constructors, since a bare nullptr would fit both pointer
        // types. None of the three guards has a state to restore, so the value on the engine's
        // stack must survive their destruction.
        StackGuard none(static_cast<lua_State *>(nullptr));
        StackGuard noContext(static_cast<LuaContext *>(nullptr));
        StackGuard blankContext(&blank);
    }
    QCOMPARE(lua_gettop(mainState(engine)), 1);
    lua_settop(mainState(engine), 0);
}

void tst_InternalGuards::stackGuardLeavesUnwindingToLua()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    lua_pushinteger(state, 7);
    // A failing QVERIFY or QCOMPARE inside the lambda returns only from the lambda, and the
    // protected run would still count as successful. This flag, set in its last line, shows that
    // all checks inside were passed.
    bool guardedRunCompleted = false;
    const bool ok = runProtected(state, [&](lua_State *state) {
        // An error caught inside the guard's scope: the stack is as the code inside left it.
        StackGuard outer(state);
        lua_pushinteger(state, 1);
        QVERIFY(!runProtected(state, [](lua_State *state) {
            StackGuard inner(state);
            lua_pushinteger(state, 2);
            luaL_error(state, "inner");
        }));
        // Heights inside a protected run count from that run's own frame: the 7 pushed outside is
        // not seen, and what the failed inner run pushed is gone, which leaves only the 1.
        QCOMPARE(lua_gettop(state), 1);
        // Brings the stack back to the height at which `outer` started, since a debug build
        // asserts on an unbalanced scope.
        lua_pop(state, 1);
        guardedRunCompleted = true;
    });
    QVERIFY(ok);
    QVERIFY(guardedRunCompleted);
    QCOMPARE(lua_gettop(state), 1);

    // A guard that an error unwinds leaves the stack to the catching protected call.
    QVERIFY(!runProtected(state, [](lua_State *state) {
        StackGuard guard(state);
        lua_pushinteger(state, 1);
        lua_pushinteger(state, 2);
        luaL_error(state, "outer");
    }));
    // The 1 and 2 pushed before the error are gone and the 7 is untouched, so the protected call
    // restored the height although the guard did nothing.
    QCOMPARE(lua_gettop(state), 1);
    QCOMPARE(int(lua_tointeger(state, 1)), 7);
    lua_settop(state, 0);
}

void tst_InternalGuards::contextGuardPushesAndPops()
{
    LuaEngine engine;
    LuaEnginePrivate *d = LuaEnginePrivate::get(&engine);
    lua_State *state = mainState(engine);
    LuaContext *root = engine.currentContext();
    // The new thread lies on the main stack, and that keeps it from being collected while the
    // guards use it. The stack may be cleared only after both guards have ended.
    lua_State *thread = lua_newthread(state);
    {
        ContextGuard outer(d, thread);
        QCOMPARE(depth(&engine), 2);
        QCOMPARE(d->currentState(), thread);
        QCOMPARE(engine.currentContext(), outer.context());
        QCOMPARE(stateOf(engine.currentContext()), thread);
        QCOMPARE(engine.currentContext()->engine(), &engine);
        {
            // Going back to the main state from within the coroutine still adds a frame with a
            // context of its own; frames are not shared between entries for the same state.
            ContextGuard inner(d, state);
            QCOMPARE(depth(&engine), 3);
            QCOMPARE(d->currentState(), state);
            QVERIFY(inner.context() != outer.context());
        }
        QCOMPARE(depth(&engine), 2);
        QCOMPARE(engine.currentContext(), outer.context());
    }
    QCOMPARE(depth(&engine), 1);
    QCOMPARE(engine.currentContext(), root);
    lua_settop(state, 0);
}

void tst_InternalGuards::createContext()
{
    LuaEngine engine;
    // The qualified name is needed because the test method of the same name hides the free
    // function here. Without an engine there is no context, whether or not a state is given.
    QCOMPARE(MirtalunePrivate::createContext(nullptr, mainState(engine)), nullptr);
    QCOMPARE(MirtalunePrivate::createContext(nullptr, nullptr), nullptr);

    // A null state stands for the engine's current one. The caller owns the result, and creating
    // it adds no frame, so it differs from the engine's current context.
    std::unique_ptr<LuaContext> current(MirtalunePrivate::createContext(&engine, nullptr));
    QVERIFY(current);
    QCOMPARE(current->engine(), &engine);
    QCOMPARE(stateOf(current.get()), mainState(engine));
    QVERIFY(current.get() != engine.currentContext());
    QVERIFY(!current->data().isValid());
    QCOMPARE(current->argumentCount(), 0);

    lua_State *thread = lua_newthread(mainState(engine));
    std::unique_ptr<LuaContext> explicitState(MirtalunePrivate::createContext(&engine, thread));
    QCOMPARE(stateOf(explicitState.get()), thread);
    lua_settop(mainState(engine), 0);

    // A context that nobody set up reads nothing.
    LuaContext blank;
    QCOMPARE(blank.engine(), nullptr);
    QCOMPARE(blank.argumentCount(), 0);
    QVERIFY(!blank.argument(0).isValid());
}

void tst_InternalGuards::copiesShareTheSlot()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    // Held by pointer so that the value for which the slot was taken can be destroyed while its
    // copies live on.
    std::unique_ptr<LuaValue> first(new LuaValue(engine.newObject()));
    LuaValue copy = *first;
    LuaValue assigned;
    assigned = *first;
    QVERIFY(slotOf(*first) > 0);
    QCOMPARE(slotOf(copy), slotOf(*first));
    QCOMPARE(slotOf(assigned), slotOf(*first));

    // All three push the same table.
    LuaValuePrivate::get(*first)->push(engine.currentContext());
    LuaValuePrivate::get(copy)->push(engine.currentContext());
    LuaValuePrivate::get(assigned)->push(engine.currentContext());
    QVERIFY(lua_istable(state, -1));
    QVERIFY(lua_rawequal(state, -1, -2));
    QVERIFY(lua_rawequal(state, -2, -3));
    lua_settop(state, 0);

    // The slot outlives the value it was stored for while a copy holds it.
    const int slot = slotOf(copy);
    // Written through the first value and read through the copy after the first is gone, which
    // shows that both refer to one table.
    first->setProperty(QStringLiteral("x"), LuaValue(5));
    first.reset();
    assigned = LuaValue();
    QVERIFY(copy.isTable());
    QCOMPARE(slotOf(copy), slot);
    QCOMPARE(copy.property(QStringLiteral("x")).toInteger(), 5);
    // Self-assignment must not release the slot before taking it again: this is the last holder,
    // so the table would be lost.
    copy = copy;
    QCOMPARE(slotOf(copy), slot);
    QCOMPARE(copy.property(QStringLiteral("x")).toInteger(), 5);

    // The last copy frees it.
    copy = LuaValue();
    // `first` and `assigned` have already let go, so clearing `copy` frees the slot, and the next
    // stored object is expected to receive that very number.
    const LuaValue next = engine.newObject();
    QCOMPARE(slotOf(next), slot);
}

void tst_InternalGuards::moveKeepsTheSlot()
{
    LuaEngine engine;
    LuaValue b = engine.newObject();
    const int slot = slotOf(b);
    LuaValue a(5);
    // The target already holds a number, so the move has to replace content, take over the slot
    // and leave the source invalid and without an engine.
    a = std::move(b);
    QCOMPARE(slotOf(a), slot);
    QCOMPARE(LuaValuePrivate::get(b)->m_kind, LuaValuePrivate::Invalid);
    QVERIFY(!b.isValid());
    QCOMPARE(b.engine(), nullptr);
    QCOMPARE(a.engine(), &engine);

    LuaValue c(std::move(a));
    QCOMPARE(slotOf(c), slot);
    QVERIFY(!a.isValid());
    QCOMPARE(a.engine(), nullptr);

    // No slot was taken on the way: the next stored value gets the next free one.
    const LuaValue next = engine.newObject();
    // `c` still holds the slot. Had one of the moves released it, the new object would have been
    // given the same number.
    QVERIFY(slotOf(next) != slot);
    // A moved-from value takes new content.
    b = next;
    QVERIFY(b.equals(next));
    QCOMPARE(slotOf(b), slotOf(next));
}

void tst_InternalGuards::releasedSlotIsReused()
{
    LuaEngine engine;
    LuaValue value = engine.newObject();
    const int slot = slotOf(value);
    value = LuaValue();
    QCOMPARE(slotOf(value), LUA_NOREF);
    const LuaValue next = engine.newObject();
    QCOMPARE(slotOf(next), slot);
    QVERIFY(next.isTable());
}

void tst_InternalGuards::coroutineStackSharesValueTable()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    lua_State *thread = lua_newthread(state);
    lua_createtable(thread, 0, 0);
    // Reading a value through a context of the coroutine must store it where the main state can
    // fetch it, since all threads of one Lua state share the registry.
    std::unique_ptr<LuaContext> context(MirtalunePrivate::createContext(&engine, thread));
    const LuaValue table = valueFromStack(context.get(), -1);
    QCOMPARE(lua_gettop(thread), 1);

    LuaValuePrivate::get(table)->push(engine.currentContext());
    QVERIFY(lua_rawequal(state, -1, lua_gettop(state)));
    // Moves the original table from the coroutine's stack on top of the one pushed from the stored
    // value, so the two can be compared on a single stack.
    lua_xmove(thread, state, 1);
    QVERIFY(lua_rawequal(state, -1, -2));
    lua_settop(state, 0);
}

void tst_InternalGuards::nativeCallInCoroutine()
{
    LuaEngine engine;
    LuaContext *root = engine.currentContext();
    engine.globalTable().setProperty(QStringLiteral("record"), engine.newFunction(recordState));
    // The coroutine itself is among the results, so the test can compare its state with the
    // recorded one, and the reference keeps it alive until then. Setting `seen` inside the
    // coroutine and reading it outside shows that the table crossed over intact.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local co = coroutine.create(function() local t = record() t.seen = true return t end)\n"
        "local ok, t = coroutine.resume(co)\n"
        "return co, ok, type(t), t.seen"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 4);
    QCOMPARE(results.at(1).toBool(), true);
    QCOMPARE(results.at(2).toString(), QStringLiteral("table"));
    QCOMPARE(results.at(3).toBool(), true);

    LuaValuePrivate::get(results.at(0))->push(root);
    lua_State *coroutine = lua_tothread(mainState(engine), -1);
    lua_settop(mainState(engine), 0);
    QVERIFY(coroutine);
    QVERIFY(coroutine != mainState(engine));
    QCOMPARE(observed.state, coroutine);
    QCOMPARE(observed.contextState, coroutine);
    // The root frame plus the native call: resuming a coroutine from a script adds no frame of its
    // own.
    QCOMPARE(observed.depth, 2);
    QVERIFY(observed.current != root);

    QCOMPARE(depth(&engine), 1);
    QCOMPARE(engine.currentContext(), root);
}

void tst_InternalGuards::nestedNativeCallsDepth()
{
    LuaEngine engine;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("outer"), engine.newFunction(callArgument));
    globals.setProperty(QStringLiteral("inner"), engine.newFunction(recordInnerDepth));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return outer(function() inner() return 'done' end)"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).toString(), QStringLiteral("done"));
    // Root is 1, `outer` is 2 and `inner` is 3. The Lua function between the two native ones adds
    // nothing.
    QCOMPARE(observed.depth, 2);
    QCOMPARE(observed.innerDepth, 3);
    QCOMPARE(depth(&engine), 1);
    QCOMPARE(lua_gettop(mainState(engine)), 0);
}

void tst_InternalGuards::errorsLeaveStacksAtRoot_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("thrown by a native function") << "fail()";
    QTest::newRow("raised through a native frame") << "raise()";
    QTest::newRow("native call of a failing function") << "outer(function() error('x') end) error('after')";
    // Both errors are caught by pcall, so the final error is what makes evaluate() fail as the
    // shared checks demand.
    QTest::newRow("caught in the script") << "pcall(fail) pcall(raise) error('after')";
    QTest::newRow("inside a coroutine") << "coroutine.wrap(function() fail() end)()";
}

void tst_InternalGuards::errorsLeaveStacksAtRoot()
{
    QFETCH(QString, script);
    LuaEngine engine;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("fail"), engine.newFunction(throwString));
    globals.setProperty(QStringLiteral("raise"), engine.newFunction(raiseThroughFrame));
    globals.setProperty(QStringLiteral("outer"), engine.newFunction(callArgument));
    QVERIFY(engine.evaluate(script).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QCOMPARE(depth(&engine), 1);
    QCOMPARE(lua_gettop(mainState(engine)), 0);
    // Only callArgument() fills these two fields, and only the script that starts with `outer`
    // calls it; in the other rows they keep their initial false.
    if (script.startsWith(QLatin1String("outer"))) {
        QVERIFY(observed.callFailed);
        QVERIFY(observed.callKeptTop);
    }
}

void tst_InternalGuards::luaErrorRunsHostDestructors()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("raise"), engine.newFunction(raiseThroughFrame));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return pcall(raise)"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toBool(), false);
    // Only the end is compared, because luaL_error may put a source position before the message.
    QVERIFY(results.at(1).toString().endsWith(QLatin1String("raised through the host")));
    QVERIFY(observed.sentinelDestroyed);
    QCOMPARE(depth(&engine), 1);

    // The value that the frame held gave its slot back: the next stored value takes it.
    QVERIFY(observed.heldSlot > 0);
    const LuaValue next = engine.newObject();
    QCOMPARE(slotOf(next), observed.heldSlot);
}

void tst_InternalGuards::thrownValues()
{
    LuaEngine engine;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("fail"), engine.newFunction(throwString));
    engine.evaluate(QStringLiteral("fail()"));
    const auto thrown = LuaValuePrivate::get(observed.value);
    // A thrown string is kept as a plain variant without an engine, so it takes no slot and reads
    // the same outside Lua.
    QCOMPARE(thrown->m_kind, LuaValuePrivate::Variant);
    QCOMPARE(observed.value.engine(), nullptr);
    QCOMPARE(thrown->m_variant->userType(), int(QMetaType::QString));
    QCOMPARE(observed.value.toString(), QStringLiteral("text"));

    globals.setProperty(QStringLiteral("throwArgument"), engine.newFunction(throwArgument));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local t = {} local ok, e = pcall(throwArgument, t) return t, ok, rawequal(e, t)"));
    QCOMPARE(results.size(), 3);
    QVERIFY(observed.value.equals(results.at(0)));
    QCOMPARE(results.at(1).toBool(), false);
    // Raw equality in the script shows that the caught error is the very table passed in, so
    // throwing keeps a table's identity.
    QCOMPARE(results.at(2).toBool(), true);
}

void tst_InternalGuards::operationsKeepStackHeight_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("evaluate") << Operation([](LuaEngine &e) { e.evaluate(QStringLiteral("return 1, {}, 'x'")); });
    QTest::newRow("evaluate, load error") << Operation([](LuaEngine &e) { e.evaluate(QStringLiteral("return +")); });
    QTest::newRow("evaluate, runtime error") << Operation([](LuaEngine &e) { e.evaluate(QStringLiteral("error({})")); });
    // Far more results than the free stack space Lua guarantees by default, so fetching them works
    // only if the stack is grown and then brought back.
    QTest::newRow("evaluate, 10000 results") << Operation([](LuaEngine &e) {
        e.evaluate(QStringLiteral("local t = {} for i = 1, 10000 do t[i] = i end return table.unpack(t)"));
    });
    QTest::newRow("call") << Operation([](LuaEngine &e) {
        e.evaluate(QStringLiteral("return function(...) return ... end")).first().call({ 1, "a", true });
    });
    QTest::newRow("call, failing") << Operation([](LuaEngine &e) {
        e.evaluate(QStringLiteral("return function() error('x') end")).first().call({ 1 });
    });
    QTest::newRow("call of nil") << Operation([](LuaEngine &e) { e.nullValue().call(); });
    // One value left behind per call would add up to thousands here, so even a small leak changes
    // the final height or exhausts the stack.
    QTest::newRow("thousands of tables") << Operation([](LuaEngine &e) {
        for (int i = 0; i < 5000; ++i)
            e.newObject();
    });
    QTest::newRow("thousands of number tests") << Operation([](LuaEngine &e) {
        const LuaValue number = e.evaluate(QStringLiteral("return 12")).first();
        for (int i = 0; i < 5000; ++i)
            number.isNumber();
    });
    QTest::newRow("thousands of variants") << Operation([](LuaEngine &e) {
        for (int i = 0; i < 5000; ++i)
            e.newVariant(QVariant(i));
    });
    // A Lua function has no fields by default, so reads and writes on it raise errors inside Lua,
    // which must be caught without leaving anything on the stack.
    QTest::newRow("refused indexing") << Operation([](LuaEngine &e) {
        LuaValue function = e.evaluate(QStringLiteral("return print")).first();
        function.property(QStringLiteral("x"));
        function.setProperty(QStringLiteral("x"), LuaValue(1));
        function.property(1);
    });
    QTest::newRow("raising metamethods") << Operation([](LuaEngine &e) {
        // The key `x` is absent from the table, so both the read and the write reach their
        // metamethods and fail there.
        LuaValue table = e.evaluate(QStringLiteral(
            "return setmetatable({}, {__index = function() error('i') end, __newindex = function() error('n') end,"
            " __eq = function() error('e') end})")).first();
        table.property(QStringLiteral("x"));
        table.setProperty(QStringLiteral("x"), LuaValue(1));
        // Lua consults __eq only for two different tables, so the comparison needs a fresh object;
        // comparing the table with itself would never call it.
        table.equals(e.newObject());
    });
    QTest::newRow("conversions") << Operation([](LuaEngine &e) {
        const LuaValue globals = e.globalTable();
        globals.toVariant();
        globals.toString();
        globals.isTable();
        globals.isCallable();
        globals.isValid();
        globals.isVariant();
        globals.isQObject();
        globals.data();
        globals.hasProperty(QStringLiteral("print"));
    });
    QTest::newRow("native function") << Operation([](LuaEngine &e) {
        e.globalTable().setProperty(QStringLiteral("nf"), e.newFunction(recordState, LuaValue(1)));
        e.evaluate(QStringLiteral("nf(1, 2, 3) nf()"));
    });
    // Covers a handler that succeeds, one that raises a string and one that raises a table, each
    // with and without an instruction limit, which gives six rows. The lambda copies only the
    // pointer, which stays valid because the handlers are string literals.
    for (const char *handler : { "function(x) n = x end", "function() error('x') end", "function() error({}) end" }) {
        for (bool limited : { false, true }) {
            QTest::addRow("signals to %s%s", handler, limited ? ", limited" : "") << Operation([=](LuaEngine &e) {
                if (limited)
                    e.setInstructionLimit(1000000);
                deliverTo(e, QLatin1String(handler));
            });
        }
    }
    QTest::newRow("copies of references") << Operation([](LuaEngine &e) {
        const LuaValue table = e.newObject();
        // Each round takes one more hold on the table and lets it go by assigning another
        // reference over it, so taking and releasing must both leave the stack alone.
        for (int i = 0; i < 1000; ++i) {
            LuaValue copy = table;
            copy = e.globalTable();
        }
    });
}

void tst_InternalGuards::operationsKeepStackHeight()
{
    QFETCH(Operation, operation);
    LuaEngine engine;
    lua_State *state = mainState(engine);
    // Two values lie on the stack beforehand, so an operation that clears the stack altogether is
    // caught as well as one that leaves something behind.
    lua_pushinteger(state, 1);
    lua_pushinteger(state, 2);
    operation(engine);
    QCOMPARE(lua_gettop(state), 2);
    QCOMPARE(depth(&engine), 1);
    lua_settop(state, 0);
}

// Provides main() with a core application only; the tests use signals and properties but no GUI.
QTEST_GUILESS_MAIN(tst_InternalGuards)
// A guarded object's address may be taken by the next object: a serial of the first must never
// read as the second, nor one swept from the table, however many come and go meanwhile.
void tst_InternalGuards::objectGuardsOutliveAddressReuse()
{
    ObjectGuards guards;
    // Both objects are built in this one buffer, so the address is certain to repeat instead of
    // depending on the heap. Objects made this way must be destroyed by an explicit destructor
    // call.
    alignas(QObject) unsigned char storage[sizeof(QObject)];
    auto *first = new (storage) QObject;
    const quint64 firstSerial = guards.serialOf(first);
    // Asking again for a living object must give the serial it already has, or values that
    // remember the earlier one would lose it.
    QCOMPARE(guards.serialOf(first), firstSerial);
    QCOMPARE(guards.object(first, firstSerial), first);
    first->~QObject();
    // The object is already destroyed, so its address serves only as a key here and nothing may be
    // read through it.
    QCOMPARE(guards.object(first, firstSerial), nullptr);

    auto *second = new (storage) QObject;
    QCOMPARE(static_cast<void *>(second), static_cast<void *>(first));
    const quint64 secondSerial = guards.serialOf(second);
    QVERIFY(secondSerial != firstSerial);
    // The address matches and an object lives there, so the old serial alone has to give the stale
    // reference away.
    QCOMPARE(guards.object(second, firstSerial), nullptr);
    QCOMPARE(guards.object(second, secondSerial), second);

    // Objects that come and go make the table sweep its dead entries; the living one stays.
    for (int round = 0; round < 4; ++round) {
        // The vector ends with its round, so 200 entries die each time and 800 in total, while
        // `second` stays alive throughout.
        std::vector<std::unique_ptr<QObject>> passing(200);
        for (std::unique_ptr<QObject> &object : passing) {
            object.reset(new QObject);
            QCOMPARE(guards.object(object.get(), guards.serialOf(object.get())), object.get());
        }
    }
    QCOMPARE(guards.object(second, secondSerial), second);
    second->~QObject();
    QCOMPARE(guards.object(second, secondSerial), nullptr);
}

#include "tst_internal_guards.moc"
