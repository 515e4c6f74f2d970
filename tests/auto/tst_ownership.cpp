#include "bridgefixtures.h"

#include <luaengine.h>

#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

#include <memory>

// Counts its live copies, so that a test sees whether a variant's QVariant was released.
struct Token
{
    Token() { ++alive; }
    Token(const Token &) { ++alive; }
    ~Token() { --alive; }
    bool operator==(const Token &) const { return true; }
    static inline int alive = 0;
};
Q_DECLARE_METATYPE(Token)

// A slot that emits and goes on afterwards, as many do; the order of events shows whether the
// object outlived its slot.
class Relay : public QObject
{
    Q_OBJECT
public:
    ~Relay() override { events << QStringLiteral("destroyed"); }
    static inline QStringList events;

public slots:
    void relay()
    {
        emit relayed();
        events << QStringLiteral("after the emission");
    }

signals:
    void relayed();
};

// Hands out two objects in one list, as a model's accessor might.
class Pair : public QObject
{
    Q_OBJECT
public:
    QPointer<QObject> first;
    QPointer<QObject> second;
    // The last wrapper of an owned `second`, let go as the list is handed out.
    LuaValue secondWrapper;
    bool bothAlive = false;

    Q_INVOKABLE QVariantList both()
    {
        bothAlive = first && second;
        secondWrapper = LuaValue();
        return { QVariant::fromValue<QObject *>(first), QVariant::fromValue<QObject *>(second) };
    }
};

// Finds its child by name for scripts, as a method result.
class Finder : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE QObject *findKid() const { return findChild<QObject *>(QStringLiteral("kid")); }
};

class tst_Ownership : public QObject
{
    Q_OBJECT
private slots:
    void collectionDeletesByOwnership_data();
    void collectionDeletesByOwnership();
    void engineDestructionDeletesByOwnership_data();
    void engineDestructionDeletesByOwnership();
    void lastWrapperDeletesTheObject_data();
    void lastWrapperDeletesTheObject();
    void ownershipIsTheObjects_data();
    void ownershipIsTheObjects();
    void wrapperMadeWhileTheLastAwaitsItsFinaliser();
    void objectDeletedByHostIsNotDeletedAgain();
    void sameObjectWrappedTwice();
    void newObjectAtAGoneObjectsAddress();
    void nullObject();
    void collectionReleasesFieldMap_data();
    void collectionReleasesFieldMap();
    void fieldsOutliveTheirWrapper_data();
    void fieldsOutliveTheirWrapper();
    void fieldsGoWithTheirObject();
    void collectionReleasesVariant();
    void cyclesThroughFieldsAreCollected_data();
    void cyclesThroughFieldsAreCollected();
    void functionWhoseDataRefersToItIsCollected();
    void ownedObjectOutlivesItsRunningMethod();
    void wrappingAnObjectThatACollectionDeletes();
    void objectThatCannotBeWrapped_data();
    void ownedSenderLetGoByItsHandler();
    void ownedReceiverLetGoInsideItsSlot();
    void ownedParentLetGoInsideItsChildsSlot();
    void objectsInAListOutliveItsConversion();
    void objectThatCannotBeWrapped();
};

void tst_Ownership::collectionDeletesByOwnership_data()
{
    QTest::addColumn<int>("ownership");
    QTest::addColumn<bool>("parentAtWrap");
    QTest::addColumn<bool>("parentAtCollection");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("host") << int(LuaEngine::HostOwnership) << false << false << false;
    QTest::newRow("host, parent") << int(LuaEngine::HostOwnership) << true << true << false;
    QTest::newRow("engine") << int(LuaEngine::EngineOwnership) << false << false << true;
    QTest::newRow("engine, parent") << int(LuaEngine::EngineOwnership) << true << true << true;
    QTest::newRow("parent or engine") << int(LuaEngine::ParentOrEngineOwnership) << false << false << true;
    QTest::newRow("parent or engine, parent")
        << int(LuaEngine::ParentOrEngineOwnership) << true << true << false;
    // The parent counts when the wrapper is collected, not when it is made.
    QTest::newRow("parent or engine, parent given later")
        << int(LuaEngine::ParentOrEngineOwnership) << false << true << false;
    QTest::newRow("parent or engine, parent taken away")
        << int(LuaEngine::ParentOrEngineOwnership) << true << false << true;
    // 3 is the only other value the enumeration can hold without undefined behaviour.
    QTest::newRow("unknown value") << 3 << false << false << false;
}

void tst_Ownership::collectionDeletesByOwnership()
{
    QFETCH(int, ownership);
    QFETCH(bool, parentAtWrap);
    QFETCH(bool, parentAtCollection);
    QFETCH(bool, deleted);

    LuaEngine engine;
    QObject parent;
    QPointer<Tracked> object = new Tracked(parentAtWrap ? &parent : nullptr);
    {
        const LuaValue wrapper = engine.newQObject(object, LuaEngine::ValueOwnership(ownership));
        QVERIFY(wrapper.isQObject());
        engine.collectGarbage();
        QVERIFY2(object, "a wrapper that is still referenced must not delete its object");
        object->setParent(parentAtCollection ? &parent : nullptr);
    }
    engine.collectGarbage();
    QCOMPARE(object.isNull(), deleted);
    if (object && !object->parent())
        delete object;
}

void tst_Ownership::engineDestructionDeletesByOwnership_data()
{
    collectionDeletesByOwnership_data();
}

// A wrapper that the script still references is finalised when the engine closes its state.
void tst_Ownership::engineDestructionDeletesByOwnership()
{
    QFETCH(int, ownership);
    QFETCH(bool, parentAtWrap);
    QFETCH(bool, parentAtCollection);
    QFETCH(bool, deleted);

    QObject parent;
    QPointer<Tracked> object = new Tracked(parentAtWrap ? &parent : nullptr);
    auto engine = std::make_unique<LuaEngine>();
    engine->globalTable().setProperty(QStringLiteral("kept"),
                                      engine->newQObject(object, LuaEngine::ValueOwnership(ownership)));
    engine->collectGarbage();
    QVERIFY(object);
    object->setParent(parentAtCollection ? &parent : nullptr);
    engine.reset();
    QCOMPARE(object.isNull(), deleted);
    if (object && !object->parent())
        delete object;
}

void tst_Ownership::lastWrapperDeletesTheObject_data()
{
    QTest::addColumn<QString>("release");
    QTest::newRow("first made goes first") << "first";
    QTest::newRow("last made goes first") << "second";
    QTest::newRow("both go with the engine") << "engine";
}

// An engine-owned object with two wrappers (two sets of options) is deleted once, when the last
// of them goes, whichever it is.
void tst_Ownership::lastWrapperDeletesTheObject()
{
    QFETCH(QString, release);
    auto engine = std::make_unique<LuaEngine>();
    const int destroyedBefore = Tracked::destroyedCount;
    QPointer<Tracked> object = new Tracked;
    auto first = std::make_unique<LuaValue>(engine->newQObject(object, LuaEngine::EngineOwnership));
    auto second = std::make_unique<LuaValue>(
        engine->newQObject(object, LuaEngine::EngineOwnership, LuaEngine::HideDeleteLater));
    QVERIFY(!first->equals(*second));
    if (release == QLatin1String("engine")) {
        engine.reset();
    } else {
        std::unique_ptr<LuaValue> &early = release == QLatin1String("first") ? first : second;
        std::unique_ptr<LuaValue> &late = release == QLatin1String("first") ? second : first;
        early.reset();
        engine->collectGarbage();
        QVERIFY2(object, "another wrapper of the object lives");
        QVERIFY(late->isQObject());
        late.reset();
        engine->collectGarbage();
    }
    QVERIFY(object.isNull());
    QCOMPARE(Tracked::destroyedCount, destroyedBefore + 1);
}

void tst_Ownership::ownershipIsTheObjects_data()
{
    // A wrapper with HideSlots is made with `first`; then `way` gives `second` to the object.
    QTest::addColumn<int>("first");
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("deleted");
    const int host = LuaEngine::HostOwnership;
    const int engine = LuaEngine::EngineOwnership;
    QTest::newRow("newQObject gives it") << engine << "nothing" << engine << true;
    QTest::newRow("the last newQObject wins") << engine << "newQObject" << host << false;
    QTest::newRow("setObjectOwnership after newQObject") << host << "setObjectOwnership" << engine << true;
    QTest::newRow("a wrapper the engine makes keeps it") << engine << "toLuaValue" << engine << true;
}

// The ownership belongs to the object, whichever wrapper it came with, and the release of its
// last wrapper obeys what it is then.
void tst_Ownership::ownershipIsTheObjects()
{
    QFETCH(int, first);
    QFETCH(QString, way);
    QFETCH(int, second);
    QFETCH(bool, deleted);
    LuaEngine engine;
    QPointer<Tracked> object = new Tracked;
    {
        const LuaValue hidden = engine.newQObject(object, LuaEngine::ValueOwnership(first), LuaEngine::HideSlots);
        LuaValue other;
        if (way == QLatin1String("newQObject"))
            other = engine.newQObject(object, LuaEngine::ValueOwnership(second));
        else if (way == QLatin1String("setObjectOwnership"))
            engine.setObjectOwnership(object, LuaEngine::ValueOwnership(second));
        else if (way == QLatin1String("toLuaValue"))
            other = engine.toLuaValue(QVariant::fromValue<QObject *>(object));
        QCOMPARE(engine.objectOwnership(object), LuaEngine::ValueOwnership(second));
        engine.collectGarbage();
        QVERIFY(object);
    }
    engine.collectGarbage();
    QCOMPARE(object.isNull(), deleted);
    delete object.data();
}

// Lua drops a wrapper from the engine's tables before its finaliser runs; a script finaliser that
// runs first may reach the object and get a new wrapper of it, which the old one's finaliser must
// leave the object to.
void tst_Ownership::wrapperMadeWhileTheLastAwaitsItsFinaliser()
{
    LuaEngine engine;
    const int destroyedBefore = Tracked::destroyedCount;
    QPointer<Tracked> object = new Tracked;
    Dial dial;
    dial.m_peer = object;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("dial"), engine.newQObject(&dial));
    globals.setProperty(QStringLiteral("w"), engine.newQObject(object, LuaEngine::EngineOwnership));
    // Lua runs the newest finaliser first: the table's, made after the wrapper.
    QCOMPARE(evalText(engine, QStringLiteral("setmetatable({}, { __gc = function() again = dial.peer end }) "
                                             "w = nil collectgarbage() return type(again)")),
             QStringLiteral("userdata"));
    QVERIFY(object);
    QCOMPARE(evalText(engine, QStringLiteral("again = nil collectgarbage() collectgarbage() return 1")), QStringLiteral("1"));
    QVERIFY(object.isNull());
    QCOMPARE(Tracked::destroyedCount, destroyedBefore + 1);
}

void tst_Ownership::objectDeletedByHostIsNotDeletedAgain()
{
    LuaEngine engine;
    const int destroyedBefore = Tracked::destroyedCount;
    auto *object = new Tracked;
    {
        const LuaValue wrapper = engine.newQObject(object, LuaEngine::EngineOwnership);
        delete object;
        QVERIFY(!wrapper.isQObject());
        QVERIFY(!wrapper.isValid());
        QCOMPARE(wrapper.toQObject(), nullptr);
    }
    engine.collectGarbage();
    QCOMPARE(Tracked::destroyedCount, destroyedBefore + 1);
}

void tst_Ownership::sameObjectWrappedTwice()
{
    LuaEngine engine;
    Widget widget;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("a"), engine.newQObject(&widget));
    globals.setProperty(QStringLiteral("b"), engine.newQObject(&widget));
    globals.setProperty(QStringLiteral("c"), engine.newQObject(&widget, LuaEngine::HostOwnership, LuaEngine::HideSlots));

    QCOMPARE(evalText(engine, QStringLiteral("return rawequal(a, b)")), QStringLiteral("true"));
    QCOMPARE(evalText(engine, QStringLiteral("a.note = 'x' return b.note")), QStringLiteral("x"));
    // Other options make another wrapper, with fields of its own, of the one object.
    QCOMPARE(evalText(engine, QStringLiteral("return a == c")), QStringLiteral("false"));
    QCOMPARE(evalText(engine, QStringLiteral("return c.note")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("a.size = 11 return c.size")), QStringLiteral("11"));
}

// An object made where a deleted one lived is another object: it gets a wrapper of its own,
// without the fields of the old one, which keeps them.
void tst_Ownership::newObjectAtAGoneObjectsAddress()
{
    LuaEngine engine;
    alignas(Widget) unsigned char storage[sizeof(Widget)];
    Widget *old = new (storage) Widget;
    engine.globalTable().setProperty(QStringLiteral("old"), engine.newQObject(old));
    QCOMPARE(evalText(engine, QStringLiteral("old.note = 'old' return type(old.twice)")), QStringLiteral("userdata"));
    old->~Widget();
    Widget *fresh = new (storage) Widget;
    const LuaValue wrapper = engine.newQObject(fresh);
    engine.globalTable().setProperty(QStringLiteral("fresh"), wrapper);
    QCOMPARE(wrapper.toQObject(), fresh);
    QCOMPARE(evalText(engine, QStringLiteral("return tostring(rawequal(old, fresh)) .. ' ' .. tostring(fresh.note) .. ' ' "
                                             ".. old.note .. ' ' .. tostring(old.size) .. ' ' .. fresh.twice(fresh, 2)")),
             QStringLiteral("false nil old nil 4"));
    QVERIFY(engine.newQObject(fresh).equals(wrapper));
    fresh->~Widget();
}

void tst_Ownership::nullObject()
{
    LuaEngine engine;
    const LuaValue wrapper = engine.newQObject(nullptr, LuaEngine::EngineOwnership);
    QVERIFY(!wrapper.isQObject());
    QCOMPARE(wrapper.toQObject(), nullptr);
    engine.globalTable().setProperty(QStringLiteral("w"), wrapper);

    QCOMPARE(evalText(engine, QStringLiteral("return type(w)")), QStringLiteral("userdata"));
    QCOMPARE(evalText(engine, QStringLiteral("return w.objectName")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("w.objectName = 'kept' return w.objectName")), QStringLiteral("kept"));
    QCOMPARE(evalText(engine, QStringLiteral("return select('#', w())")), QStringLiteral("0"));
}

static LuaValue nothing(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

void tst_Ownership::collectionReleasesFieldMap_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("engine-owned wrapped object") << QStringLiteral("w");
    QTest::newRow("method object") << QStringLiteral("w.poke");
    QTest::newRow("native function") << QStringLiteral("fn");
}

// The field map keeps what a script stored while its userdata lives, and lets go of it when
// the userdata is collected.
void tst_Ownership::collectionReleasesFieldMap()
{
    QFETCH(QString, holder);
    LuaEngine engine;
    QPointer<Widget> widget = new Widget;
    {
        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("w"), engine.newQObject(widget, LuaEngine::EngineOwnership));
        globals.setProperty(QStringLiteral("fn"), engine.newFunction(nothing));
    }
    const QString script = QStringLiteral(
        "local weak = setmetatable({}, { __mode = 'v' })\n"
        "local holder = %1\n"
        "w, fn = nil, nil\n"
        "do local t = {} weak[1] = t holder.stash = t end\n"
        "collectgarbage() collectgarbage()\n"
        "assert(weak[1] ~= nil and holder.stash == weak[1], 'field lost while its holder lives')\n"
        "holder = nil\n"
        "collectgarbage() collectgarbage()\n"
        "return weak[1] == nil").arg(holder);
    QCOMPARE(evalText(engine, script), QStringLiteral("true"));
    QVERIFY(widget.isNull());
}

void tst_Ownership::fieldsOutliveTheirWrapper_data()
{
    // How the script reaches the host-owned child, and the ownership the host gives the child
    // before the script sets the field and after it (with newQObject for the host's): none for
    // -1.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("kept");
    const int host = LuaEngine::HostOwnership;
    const int engine = LuaEngine::EngineOwnership;
    QTest::newRow("child by name") << "p.kid" << -1 << -1 << true;
    QTest::newRow("method result") << "p:findKid()" << -1 << -1 << true;
    // Collecting the wrapper is what deletes an object of the engine's.
    QTest::newRow("child given to the engine") << "p.kid" << -1 << engine << false;
    QTest::newRow("engine's child given back to the host") << "p.kid" << engine << host << true;
    // Its parent keeps it, and its fields with it.
    QTest::newRow("child of its parent or the engine") << "p.kid" << -1 << int(LuaEngine::ParentOrEngineOwnership) << true;
}

// A wrapper with fields stays, fields and all, while its object lives, even when no script holds
// it: `a.b.c = v` keeps `v`.
void tst_Ownership::fieldsOutliveTheirWrapper()
{
    QFETCH(QString, path);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, kept);
    LuaEngine engine;
    Finder parent;
    QPointer<Widget> kid = new Widget(&parent);
    kid->setObjectName(QStringLiteral("kid"));
    engine.globalTable().setProperty(QStringLiteral("p"), engine.newQObject(&parent));
    if (before >= 0)
        engine.setObjectOwnership(kid, LuaEngine::ValueOwnership(before));
    QCOMPARE(evalText(engine, QStringLiteral("weak = setmetatable({}, { __mode = 'v' }) local t = {} weak[1] = t "
                                             "%1.note = t return 1").arg(path)),
             QStringLiteral("1"));
    if (after == LuaEngine::HostOwnership)
        engine.newQObject(kid, LuaEngine::HostOwnership);
    else if (after >= 0)
        engine.setObjectOwnership(kid, LuaEngine::ValueOwnership(after));
    engine.collectGarbage();
    engine.collectGarbage();
    QCOMPARE(kid.isNull(), !kept);
    const QString expected = kept ? QStringLiteral("true") : QStringLiteral("gone");
    QCOMPARE(evalText(engine, QStringLiteral("if not p.kid then return 'gone' end "
                                             "return tostring(weak[1] ~= nil and rawequal(%1.note, weak[1]))").arg(path)),
             expected);
}

// Once the host deletes the object, the wrapper held for its fields goes, and its fields with it.
void tst_Ownership::fieldsGoWithTheirObject()
{
    LuaEngine engine;
    Widget parent;
    auto *kid = new Widget(&parent);
    kid->setObjectName(QStringLiteral("kid"));
    engine.globalTable().setProperty(QStringLiteral("p"), engine.newQObject(&parent));
    const QString collect = QStringLiteral("for i = 1, 4 do collectgarbage() end return tostring(finalised)");
    QCOMPARE(evalText(engine, QStringLiteral("p.kid.note = setmetatable({}, { __gc = function() finalised = true end }) %1")
                                  .arg(collect)),
             QStringLiteral("nil"));
    delete kid;
    QCOMPARE(evalText(engine, collect), QStringLiteral("true"));
}

void tst_Ownership::collectionReleasesVariant()
{
    LuaEngine engine;
    const int aliveBefore = Token::alive;
    {
        const LuaValue variant = engine.newVariant(QVariant::fromValue(Token()));
        QVERIFY(variant.isVariant());
        QCOMPARE(Token::alive, aliveBefore + 1);
    }
    engine.collectGarbage();
    QCOMPARE(Token::alive, aliveBefore);
}

void tst_Ownership::cyclesThroughFieldsAreCollected_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("wrapper refers to itself") << QStringLiteral("w.me = w");
    QTest::newRow("through a table") << QStringLiteral("w.t = { w }");
    QTest::newRow("through a closure") << QStringLiteral("w.f = function() return w end");
    QTest::newRow("through its method object") << QStringLiteral("local m = w.poke m.owner = w w.m = m");
}

// A script's fields are seen by Lua's collector: an engine-owned object whose wrapper is
// reachable only from its own fields is deleted.
void tst_Ownership::cyclesThroughFieldsAreCollected()
{
    QFETCH(QString, script);
    LuaEngine engine;
    QPointer<Widget> widget = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(widget, LuaEngine::EngineOwnership));
    QCOMPARE(evalText(engine, QStringLiteral("local w = w %1 return 1").arg(script)), QStringLiteral("1"));
    engine.collectGarbage();
    QVERIFY(!widget.isNull());
    engine.globalTable().setProperty(QStringLiteral("w"), engine.nullValue());
    engine.collectGarbage();
    engine.collectGarbage();
    QVERIFY(widget.isNull());
}

void tst_Ownership::functionWhoseDataRefersToItIsCollected()
{
    LuaEngine engine;
    engine.evaluate(QStringLiteral("weak = setmetatable({}, { __mode = 'v' })"));
    {
        LuaValue data = engine.newObject();
        const LuaValue function = engine.newFunction(nothing, data);
        data.setProperty(QStringLiteral("self"), function);
        engine.globalTable().property(QStringLiteral("weak")).setProperty(QStringLiteral("f"), function);
        QVERIFY(function.data().equals(data));
    }
    QCOMPARE(evalText(engine, QStringLiteral("return type(weak.f)")), QStringLiteral("userdata"));
    engine.collectGarbage();
    engine.collectGarbage();
    QCOMPARE(evalText(engine, QStringLiteral("return weak.f == nil")), QStringLiteral("true"));
}

// Collecting the last wrapper of an engine-owned object while a method of the object runs (called
// through a method object standing as "this") deletes the object only once the script run ends.
void tst_Ownership::ownedObjectOutlivesItsRunningMethod()
{
    LuaEngine engine;
    QPointer<Widget> widget = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(widget, LuaEngine::EngineOwnership));
    const QString script = QStringLiteral(
        "local setSize, seen = w.setSize "
        "w.sizeChanged:connect(function() w = nil collectgarbage() collectgarbage() seen = type(setSize.connect) end) "
        "w = nil setSize(setSize, 5) return seen");
    QCOMPARE(evalText(engine, script), QStringLiteral("function"));
    QVERIFY(widget.isNull());
}

// Wrapping allocates, and the collection that may run there can delete the object (through an
// engine-owned wrapper of its parent) and then meet a script finaliser that raises, which makes
// the engine wrap again: the second attempt must see that the object is gone.
void tst_Ownership::wrappingAnObjectThatACollectionDeletes()
{
    LuaEngine engine;
    QPointer<Tracked> parent = new Tracked;
    // Not guarded here: nothing but the engine may track the child.
    auto *child = new Tracked(parent);
    const int destroyedBefore = Tracked::destroyedCount;
    QVERIFY(engine.evaluate(QStringLiteral("e = setmetatable({}, { __gc = function() error('finaliser') end })")).isEmpty());
    QVERIFY(!engine.hasUncaughtException());
    // Lua runs the newest finaliser first: the parent's wrapper, made after the raising one.
    engine.globalTable().setProperty(QStringLiteral("p"), engine.newQObject(parent, LuaEngine::EngineOwnership));
    // From here on every allocation runs a whole collection cycle and its finalisers.
    engine.evaluate(QStringLiteral("collectgarbage('setpause', 0) collectgarbage('setstepmul', 1000000) "
                                   "collectgarbage() p = nil e = nil"));
    QVERIFY(!parent.isNull());

    const LuaValue wrapper = engine.newQObject(child);
    QVERIFY(parent.isNull());
    QCOMPARE(Tracked::destroyedCount, destroyedBefore + 2);
    QVERIFY(!wrapper.isQObject());
    QCOMPARE(wrapper.toQObject(), nullptr);
}

void tst_Ownership::objectThatCannotBeWrapped_data()
{
    QTest::addColumn<int>("ownership");
    QTest::addColumn<bool>("parented");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("engine") << int(LuaEngine::EngineOwnership) << false << true;
    QTest::newRow("engine, parented") << int(LuaEngine::EngineOwnership) << true << true;
    QTest::newRow("parent or engine") << int(LuaEngine::ParentOrEngineOwnership) << false << true;
    QTest::newRow("parent or engine, parented") << int(LuaEngine::ParentOrEngineOwnership) << true << false;
    QTest::newRow("host") << int(LuaEngine::HostOwnership) << false << false;
}

// An object handed over to an engine that has no memory left to wrap it is deleted from the
// event loop, as the engine would have deleted it; a host-owned one stays the host's.
void tst_Ownership::objectThatCannotBeWrapped()
{
    QFETCH(int, ownership);
    QFETCH(bool, parented);
    QFETCH(bool, deleted);
    QObject parent;
    LuaEngine engine;
    QPointer<Tracked> object = new Tracked(parented ? &parent : nullptr);
    engine.setMemoryLimit(engine.memoryUsage());
    const LuaValue wrapper = engine.newQObject(object, LuaEngine::ValueOwnership(ownership));
    QVERIFY(!wrapper.isValid());
    QVERIFY(!object.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(object.isNull(), deleted);
    if (!parented)
        delete object.data();
}

// The host's emission is a method of the sender, still running when a handler lets the sender's
// last wrapper go: the sender is deleted from the event loop, not under that method.
void tst_Ownership::ownedSenderLetGoByItsHandler()
{
    LuaEngine engine;
    QPointer<Widget> widget = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(widget, LuaEngine::EngineOwnership));
    engine.evaluate(QStringLiteral("w.sizeChanged:connect(function() w = nil collectgarbage() collectgarbage() end)"));
    QVERIFY(!engine.hasUncaughtException());

    widget->setSize(9);
    QVERIFY(!widget.isNull());
    QCOMPARE(widget->size(), 9);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(widget.isNull());
}

// A script connects a signal straight to an owned object's slot, which emits into a handler
// that lets the object go: the slot finishes before the object is deleted.
void tst_Ownership::ownedReceiverLetGoInsideItsSlot()
{
    LuaEngine engine;
    Widget emitter;
    Relay::events.clear();
    QPointer<Relay> relay = new Relay;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("e"), engine.newQObject(&emitter));
    globals.setProperty(QStringLiteral("r"), engine.newQObject(relay, LuaEngine::EngineOwnership));
    engine.evaluate(QStringLiteral("e.touched:connect(r, r.relay) "
                                   "r.relayed:connect(function() r = nil collectgarbage() collectgarbage() end) "
                                   "e:touched()"));
    QVERIFY(!engine.hasUncaughtException());
    QVERIFY(relay.isNull());
    QCOMPARE(Relay::events, QStringList({ QStringLiteral("after the emission"), QStringLiteral("destroyed") }));
}

// Deleting an owned parent deletes its children: a handler that lets the parent go while a
// child's slot runs must not take the child from under its slot.
void tst_Ownership::ownedParentLetGoInsideItsChildsSlot()
{
    LuaEngine engine;
    Relay::events.clear();
    QPointer<QObject> parent = new QObject;
    QPointer<Relay> child = new Relay;
    child->setParent(parent);
    child->setObjectName(QStringLiteral("kid"));
    engine.globalTable().setProperty(QStringLiteral("p"), engine.newQObject(parent, LuaEngine::EngineOwnership));
    engine.evaluate(QStringLiteral("local kid = p.kid "
                                   "kid.relayed:connect(function() p = nil collectgarbage() collectgarbage() end) "
                                   "kid:relay()"));
    QVERIFY(!engine.hasUncaughtException());
    QVERIFY(parent.isNull());
    QVERIFY(child.isNull());
    QCOMPARE(Relay::events, QStringList({ QStringLiteral("after the emission"), QStringLiteral("destroyed") }));
}

// Turning the list into a table allocates, and the collection that runs there may release the
// last wrapper of an owned object further down the list: that object must still be there when
// its turn comes, and go only once the run ends.
void tst_Ownership::objectsInAListOutliveItsConversion()
{
    LuaEngine engine;
    Pair pair;
    pair.first = new Tracked(&pair);
    pair.first->setObjectName(QStringLiteral("first"));
    pair.second = new Tracked;
    pair.second->setObjectName(QStringLiteral("second"));
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("pair"), engine.newQObject(&pair));
    pair.secondWrapper = engine.newQObject(pair.second, LuaEngine::EngineOwnership);
    // From here on every allocation runs a whole collection cycle.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "collectgarbage('setpause', 0) collectgarbage('setstepmul', 1000000) collectgarbage() "
        "local list = pair:both() return list[1].objectName, list[2].objectName"));
    QVERIFY(!engine.hasUncaughtException());
    QVERIFY(pair.bothAlive);
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toString(), QStringLiteral("first"));
    QCOMPARE(results.at(1).toString(), QStringLiteral("second"));
    // The list's wrapper of it is its last one now.
    engine.collectGarbage();
    QVERIFY(pair.second.isNull());
}

QTEST_GUILESS_MAIN(tst_Ownership)
#include "tst_ownership.moc"
#include "moc_bridgefixtures.cpp"
