#include <luaengine.h>

#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

#include <memory>

// Lua frees a userdata without running its finaliser when a script took __gc out of the shared
// metatable (which needs the debug library), or when the collector runs so deep in nested C calls that the finaliser cannot be
// called. The engine must still release what such wrappers held and delete what they owned.
class tst_LostFinalisers : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void relay() { emit fired(); }
signals:
    void fired();

private slots:
    void ownedObjectsGoWhenGcIsRemoved_data();
    void ownedObjectsGoWhenGcIsRemoved();
    void collectionDeepInNestedCalls();
    void raisingFinalisersAtCloseUnderTheCap();
};

static LuaValue emitFired(LuaContext *context, LuaEngine *)
{
    QMetaObject::invokeMethod(context->data().toQObject(), "relay");
    return LuaValue();
}

void tst_LostFinalisers::ownedObjectsGoWhenGcIsRemoved_data()
{
    QTest::addColumn<bool>("destroyEngine");
    QTest::newRow("collected while the engine lives") << false;
    QTest::newRow("engine destroyed") << true;
}

void tst_LostFinalisers::ownedObjectsGoWhenGcIsRemoved()
{
    QFETCH(bool, destroyEngine);
    QPointer<QObject> owned = new QObject;
    QScopedPointer<LuaEngine> engine(new LuaEngine);
    engine->globalTable().setProperty(QStringLiteral("probe"), engine->newQObject(this));
    engine->evaluate(QStringLiteral("debug.getmetatable(probe).__gc = nil probe.note = {}"));
    QVERIFY(!engine->hasUncaughtException());
    engine->globalTable().setProperty(QStringLiteral("owned"),
                                      engine->newQObject(owned, LuaEngine::EngineOwnership));
    engine->evaluate(QStringLiteral("owned.extra = { 1, 2 } owned = nil probe = nil "
                                    "for i = 1, 100 do local m = getmetatable end"));
    if (destroyEngine) {
        engine.reset();
    } else {
        engine->collectGarbage();
        engine->collectGarbage();
    }
    QVERIFY(owned.isNull());
}

void tst_LostFinalisers::collectionDeepInNestedCalls()
{
    // A handler that emits the signal it handles recurses until Lua runs out of C levels,
    // collecting garbage at every level on the way back.
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("host"), engine.newQObject(this));
    engine.globalTable().setProperty(QStringLiteral("emit"), engine.newFunction(emitFired, engine.newQObject(this)));
    engine.evaluate(QStringLiteral("host.fired:connect(function() local m = host.relay emit() collectgarbage() end) "
                                   "host:relay()"));
    engine.collectGarbage();
    engine.collectGarbage();
    // What stays is checked by the leak detector of the sanitizer build; here the engine must
    // simply be usable.
    QCOMPARE(engine.evaluate(QStringLiteral("return 1")).value(0).toInteger(), 1);
}

// Closing a state runs every finaliser left, and Lua keeps the error of each one that raises on
// the stack until the end: with memory at the cap, the stack must still be able to grow.
void tst_LostFinalisers::raisingFinalisersAtCloseUnderTheCap()
{
    auto engine = std::make_unique<LuaEngine>(LuaEngine::BaseLibrary | LuaEngine::StringLibrary);
    engine->setMemoryLimit(engine->memoryUsage() + 4 * 1024 * 1024);
    engine->evaluate(QStringLiteral(
        "local mt = { __gc = function() error('finaliser') end } "
        "keep = {} for i = 1, 20000 do keep[i] = setmetatable({}, mt) end "
        "fill = {} while true do fill[#fill + 1] = ('x'):rep(512) .. #fill end"));
    QCOMPARE(engine->uncaughtException().toString(), QStringLiteral("not enough memory"));
    engine.reset();
}

QTEST_GUILESS_MAIN(tst_LostFinalisers)
#include "tst_lostfinalisers.moc"
