/*
 * Checks the bookkeeping behind script connections from Qt signals to Lua receivers. Each test
 * builds an engine and a widget of its own, lets a script connect and disconnect, then looks up
 * the receiver's LuaConnectionWrapper through wrapperFor and compares the slot ids it holds with
 * the expected ones. Removing a connection takes its record away at once, but its id can be reused
 * only after posted events have been sent, so several tests check the state on both sides of that
 * step. The rest cover the limit of the id range, deliveries without a record, reuse of Lua
 * registry slots, and the identity comparison that tells receivers apart.
 */
#include "bridgefixtures.h"

#include <luaengine.h>

#include "signals/connectionregistry_p.h"
#include "signals/connectionwrapper_p.h"
#include "value/luavalue_p.h"

#include <QtCore/qpoint.h>
#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

using namespace MirtalunePrivate;


static LuaValue global(LuaEngine &engine, const char *name)
{
    return engine.globalTable().property(QLatin1String(name));
}

// Lists the ids in use on the receiver's wrapper, in ascending order because m_connections is
// walked by index. A receiver without a wrapper gives { -1 }, which no real id can equal, so it
// cannot be mistaken for a wrapper whose records are all gone.
static QList<int> slotIds(const LuaValue &receiver)
{
    LuaConnectionWrapper *wrapper = wrapperFor(receiver);
    if (!wrapper)
        return QList<int>{ -1 };
    // The ids that deliveries find records under.
    QList<int> ids;
    for (size_t slot = 0; slot < wrapper->m_connections.size(); ++slot) {
        // A removed connection leaves a null entry, so the index of a later record, and with it
        // the id Qt calls, does not shift.
        if (wrapper->m_connections[slot])
            ids.append(QObject::staticMetaObject.methodCount() + int(slot));
    }
    return ids;
}

class tst_InternalSignals : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void slotIdsStartAfterQObjectAndReuseLowest();
    void freshWrapperRestartsSlotIds();
    void slotIdsEndWhereQtsDo();
    void destroyedSendersFreeSlotIds();
    void wrapperBelongsToReceiverEngine();
    void deliveryWithoutRecord();
    void removedConnectionsFreeRegistrySlots();
    void receiversByIdentity_data();
    void receiversByIdentity();

private:
    LuaEngine *m_engine = nullptr;
};

void tst_InternalSignals::initTestCase()
{
    m_engine = new LuaEngine;
}

void tst_InternalSignals::cleanupTestCase()
{
    delete m_engine;
}

void tst_InternalSignals::slotIdsStartAfterQObjectAndReuseLowest()
{
    const int first = QObject::staticMetaObject.methodCount();
    LuaEngine engine;
    // Declared after the engine and so destroyed before it: the sender goes while the engine that
    // holds its connections still exists.
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("t = {} f = function() end g = function() end\n"
                                   "w.touched:connect(t, f) w.sizeChanged:connect(t, g) w.labelled:connect(t, f)"));
    const LuaValue table = global(engine, "t");
    QCOMPARE(slotIds(table), (QList<int>{ first, first + 1, first + 2 }));

    engine.evaluate(QStringLiteral("w.sizeChanged:disconnect(t, g) w.touched:disconnect(t, f)"));
    QCOMPARE(slotIds(table), QList<int>{ first + 2 });
    // Freed ids wait until what was queued for them before has been delivered.
    engine.evaluate(QStringLiteral("w.touched:connect(t, g)"));
    // Both freed ids are still held back, so the new connection extends the range to first + 3
    // instead of filling a gap.
    QCOMPARE(slotIds(table), (QList<int>{ first + 2, first + 3 }));
    QCoreApplication::sendPostedEvents();
    engine.evaluate(QStringLiteral("w.touched:connect(t, g)"));
    // With first and first + 1 both available, the lower one is taken; the next connect then fills
    // first + 1.
    QCOMPARE(slotIds(table), (QList<int>{ first, first + 2, first + 3 }));
    engine.evaluate(QStringLiteral("w.touched:connect(t, g)"));
    QCOMPARE(slotIds(table), (QList<int>{ first, first + 1, first + 2, first + 3 }));

    // Each receiver has a wrapper, and so slot ids, of its own.
    engine.evaluate(QStringLiteral("w.touched:connect(f)"));
    // In the connections above f was only the function called and t the receiver. Here f is the
    // receiver itself, so its count starts at first again.
    QCOMPARE(slotIds(global(engine, "f")), QList<int>{ first });
}

void tst_InternalSignals::freshWrapperRestartsSlotIds()
{
    const int first = QObject::staticMetaObject.methodCount();
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("f = function() end w.touched:connect(f) w.sizeChanged:connect(f)"));
    const LuaValue function = global(engine, "f");
    // A QPointer, because the test has to see both that the wrapper outlives its last connection
    // and that it is deleted later.
    QPointer<LuaConnectionWrapper> wrapper = wrapperFor(function);
    QVERIFY(wrapper);

    engine.evaluate(QStringLiteral("w.touched:disconnect(f)"));
    QCOMPARE(wrapperFor(function), wrapper.data());
    engine.evaluate(QStringLiteral("w.sizeChanged:disconnect(f)"));
    // The lookup forgets the wrapper as soon as its last connection goes, while the object itself
    // still exists. A connect made in between therefore cannot pick up a wrapper that is about to
    // be deleted.
    QCOMPARE(wrapperFor(function), nullptr);
    QVERIFY(wrapper);
    // Deferred deletions have to be asked for by type here, since no event loop is running that
    // would carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(wrapper.isNull());

    engine.evaluate(QStringLiteral("w.sizeChanged:connect(f)"));
    QCOMPARE(slotIds(function), QList<int>{ first });
}

// Qt stores a connection's method index in 16 bits; past that a connection is refused instead
// of reaching another slot.
void tst_InternalSignals::slotIdsEndWhereQtsDo()
{
    // Ids run from QObject's method count up to 0xFFFF. With a count of 5, for example, that
    // leaves 65536 - 5 = 65531 connections.
    const int room = 0x10000 - QObject::staticMetaObject.methodCount();
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    // The loop asks for one connection more than there is room for, so one refusal is expected;
    // the test also fails if this message does not appear.
    QTest::ignoreMessage(QtWarningMsg, "Failed to connect signal to Lua function.");
    engine.evaluate(QStringLiteral("calls = 0 f = function() calls = calls + 1 end "
                                   "for i = 1, %1 do w.touched:connect(f) end").arg(room + 1));
    QCOMPARE(slotIds(global(engine, "f")).size(), room);
    emit widget.touched();
    // One emission runs f once per accepted connection, so no id has wrapped round to another slot
    // and the refused connection adds no call.
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QString::number(room));
}

// A destroyed sender's connections go, and their ids are free once the event loop turns.
void tst_InternalSignals::destroyedSendersFreeSlotIds()
{
    const int first = QObject::staticMetaObject.methodCount();
    LuaEngine engine;
    Widget widget;
    auto *doomed = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.globalTable().setProperty(QStringLiteral("d"), engine.newQObject(doomed));
    // The doomed sender's connections come first and take the two lowest ids. The one from w keeps
    // the wrapper in use after that sender is gone.
    engine.evaluate(QStringLiteral("f = function() end d.touched:connect(f) d.sizeChanged:connect(f) w.touched:connect(f)"));
    const LuaValue function = global(engine, "f");
    QCOMPARE(slotIds(function), (QList<int>{ first, first + 1, first + 2 }));
    delete doomed;
    QCOMPARE(slotIds(function), QList<int>{ first + 2 });
    // The wrapper must drop the sender's key too, or it would keep a pointer to a deleted object.
    QCOMPARE(wrapperFor(function)->m_senderConnections.keys(), QList<QObject *>{ &widget });
    QCoreApplication::sendPostedEvents();
    engine.evaluate(QStringLiteral("w.sizeChanged:connect(f)"));
    QCOMPARE(slotIds(function), (QList<int>{ first, first + 2 }));
}

void tst_InternalSignals::wrapperBelongsToReceiverEngine()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("t = {} w.touched:connect(t, print)"));
    const LuaValue table = global(engine, "t");
    LuaConnectionWrapper *wrapper = wrapperFor(table);
    QVERIFY(wrapper);
    // As a QObject child of the engine, the wrapper is deleted with it at the latest.
    QCOMPARE(wrapper->parent(), &engine);
    QVERIFY(wrapper->m_receiver.equals(table));
    QCOMPARE(wrapper->m_senderConnections.keys(), QList<QObject *>{ &widget });
}

// A delivery for a slot id that has no record: Qt still delivers a queued emission whose
// connection was removed in the meantime.
void tst_InternalSignals::deliveryWithoutRecord()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("calls = 0 f = function() calls = calls + 1 end w.touched:connect(f)"));
    LuaConnectionWrapper *wrapper = wrapperFor(global(engine, "f"));
    QVERIFY(wrapper);
    // The single connection holds the first dynamic id, so the one after it has no record.
    const int unused = QObject::staticMetaObject.methodCount() + 1;
    QObject *noObject = nullptr;
    // Laid out as Qt passes signal arguments: entry 0 is for the return value, entry 1 points to
    // the first argument, here a null QObject pointer.
    void *arguments[] = { nullptr, &noObject };
    QTest::ignoreMessage(QtCriticalMsg, "connection not found");
    QCOMPARE(wrapper->qt_metacall(QMetaObject::InvokeMetaMethod, unused, arguments), -1);
    // Ids below the dynamic ones are QObject's own methods.
    const int destroyedSignal = QObject::staticMetaObject.indexOfSignal("destroyed(QObject*)");
    // QObject's own qt_metacall handles such an id and subtracts its method count, which leaves a
    // negative result.
    QVERIFY(wrapper->qt_metacall(QMetaObject::InvokeMetaMethod, destroyedSignal, arguments) < 0);
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QStringLiteral("0"));
}

// Each connection keeps its function in a registry slot of its own; the slots of removed
// connections are reused, so connecting and disconnecting in a loop leaves the registry as long.
void tst_InternalSignals::removedConnectionsFreeRegistrySlots()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    // The first connect and disconnect let the registry grow to the length one connection needs
    // before it is measured. After 100 more rounds the last connect must fit into a freed slot, so
    // the difference is 0 even with one connection alive.
    QCOMPARE(evalText(engine, QStringLiteral("calls = 0 f = function() calls = calls + 1 end\n"
                                             "local registry = debug.getregistry()\n"
                                             "w.touched:connect(f) w.touched:disconnect(f)\n"
                                             "local length = #registry\n"
                                             "for i = 1, 100 do w.touched:connect(f) w.touched:disconnect(f) end\n"
                                             "w.touched:connect(f)\n"
                                             "return #registry - length")),
             QStringLiteral("0"));
    // A single call shows that the reused slot holds f and that none of the 101 removed
    // connections still delivers.
    emit widget.touched();
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QStringLiteral("1"));
}

void tst_InternalSignals::receiversByIdentity_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("same");
    // Raw equality: Lua objects by identity, whatever their metamethods say, other values by
    // type and content.
    QTest::newRow("one table") << "local t = {} return t, t" << true;
    QTest::newRow("tables equal by __eq")
        << "local mt = { __eq = function() return true end } return setmetatable({}, mt), setmetatable({}, mt)" << false;
    // Each tostring gives a new text, "1" and then "2", so an identity taken from the text would
    // tell the table apart from itself.
    QTest::newRow("one table with a changing __tostring")
        << "local n = 0 local t = setmetatable({}, { __tostring = function() n = n + 1 return tostring(n) end }) return t, t"
        << true;
    QTest::newRow("two wrappers of one object") << "return w, w2" << false;
    QTest::newRow("one wrapper") << "return w, w" << true;
    QTest::newRow("integer and real") << "return 1, 1.0" << true;
    QTest::newRow("boolean and number") << "return true, 1" << false;
    QTest::newRow("different strings") << "return 'a', 'b'" << false;
    // Both are the three bytes a, zero, b, one written as a literal and one joined by the script;
    // the zero byte is part of the content.
    QTest::newRow("equal strings") << "return 'a\\0b', 'a' .. '\\0b'" << true;
    QTest::newRow("nil and false") << "return nil, false" << false;
}

void tst_InternalSignals::receiversByIdentity()
{
    QFETCH(QString, script);
    QFETCH(bool, same);
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    // Other options make another wrapper.
    engine.globalTable().setProperty(QStringLiteral("w2"),
                                     engine.newQObject(&widget, LuaEngine::HostOwnership, LuaEngine::HideSlots));
    const QList<LuaValue> values = engine.evaluate(script);
    QCOMPARE(values.size(), 2);
    const LuaIdentity first = identityOf(values.at(0));
    const LuaIdentity second = identityOf(values.at(1));
    QCOMPARE(first == second, same);
    // Equal identities must hash alike to work as hash keys. Different ones may collide, so their
    // hashes are not compared.
    if (same)
        QCOMPARE(qHash(first), qHash(second));
}

QTEST_GUILESS_MAIN(tst_InternalSignals)
#include "tst_internal_signals.moc"
#include "moc_bridgefixtures.cpp"
