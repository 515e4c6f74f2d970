#include "bridgefixtures.h"

#include <luaengine.h>

#include "signals/connectionwrapper_p.h"
#include "value/luavalue_p.h"

#include <QtCore/qpoint.h>
#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

using ValuePair = QPair<LuaValue, LuaValue>;
Q_DECLARE_METATYPE(ValuePair)

static LuaValue global(LuaEngine &engine, const char *name)
{
    return engine.globalTable().property(QLatin1String(name));
}

static QList<int> slotIds(const LuaValue &receiver)
{
    LuaConnectionWrapper *wrapper = wrapperFor(receiver, true);
    return wrapper ? wrapper->m_connections.keys() : QList<int>{ -1 };
}

class tst_InternalSignals : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void slotIdsStartAfterQObjectAndReuseLowest();
    void freshWrapperRestartsSlotIds();
    void wrapperBelongsToReceiverEngine();
    void deliveryWithoutRecord();
    void hashAgreesWithEquality_data();
    void hashAgreesWithEquality();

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
    QCOMPARE(slotIds(table), (QList<int>{ first + 2, first + 3 }));
    QCoreApplication::sendPostedEvents();
    engine.evaluate(QStringLiteral("w.touched:connect(t, g)"));
    QCOMPARE(slotIds(table), (QList<int>{ first, first + 2, first + 3 }));
    engine.evaluate(QStringLiteral("w.touched:connect(t, g)"));
    QCOMPARE(slotIds(table), (QList<int>{ first, first + 1, first + 2, first + 3 }));

    // Each receiver has a wrapper, and so slot ids, of its own.
    engine.evaluate(QStringLiteral("w.touched:connect(f)"));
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
    QPointer<LuaConnectionWrapper> wrapper = wrapperFor(function, true);
    QVERIFY(wrapper);

    engine.evaluate(QStringLiteral("w.touched:disconnect(f)"));
    QCOMPARE(wrapperFor(function, true), wrapper.data());
    engine.evaluate(QStringLiteral("w.sizeChanged:disconnect(f)"));
    QCOMPARE(wrapperFor(function, true), nullptr);
    QVERIFY(wrapper);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(wrapper.isNull());

    engine.evaluate(QStringLiteral("w.sizeChanged:connect(f)"));
    QCOMPARE(slotIds(function), QList<int>{ first });
}

void tst_InternalSignals::wrapperBelongsToReceiverEngine()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("t = {} w.touched:connect(t, print)"));
    const LuaValue table = global(engine, "t");
    LuaConnectionWrapper *wrapper = wrapperFor(table, true);
    QVERIFY(wrapper);
    QCOMPARE(wrapper->parent(), &engine);
    QVERIFY(wrapper->m_receiver.equals(table));
    QCOMPARE(wrapper->m_senderConnections.keys(), QList<QObject *>{ &widget });
    QCOMPARE(wrapperFor(table, false), wrapper);
}

// A delivery for a slot id that has no record: Qt still delivers a queued emission whose
// connection was removed in the meantime.
void tst_InternalSignals::deliveryWithoutRecord()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("calls = 0 f = function() calls = calls + 1 end w.touched:connect(f)"));
    LuaConnectionWrapper *wrapper = wrapperFor(global(engine, "f"), true);
    QVERIFY(wrapper);
    const int unused = QObject::staticMetaObject.methodCount() + 1;
    QObject *noObject = nullptr;
    void *arguments[] = { nullptr, &noObject };
    QTest::ignoreMessage(QtCriticalMsg, "connection not found");
    QCOMPARE(wrapper->qt_metacall(QMetaObject::InvokeMetaMethod, unused, arguments), -1);
    // Ids below the dynamic ones are QObject's own methods.
    const int destroyedSignal = QObject::staticMetaObject.indexOfSignal("destroyed(QObject*)");
    QVERIFY(wrapper->qt_metacall(QMetaObject::InvokeMetaMethod, destroyedSignal, arguments) < 0);
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QStringLiteral("0"));
}

void tst_InternalSignals::hashAgreesWithEquality_data()
{
    QTest::addColumn<ValuePair>("values");
    // Qt compares variants through conversions, in either direction.
    QTest::newRow("int and double") << ValuePair(LuaValue(1), LuaValue(1.0));
    QTest::newRow("bool and number") << ValuePair(LuaValue(true), LuaValue(1));
    QTest::newRow("bool and word") << ValuePair(LuaValue(true), LuaValue("yes"));
    QTest::newRow("string and number") << ValuePair(LuaValue("2"), LuaValue(2));
    QTest::newRow("point and point of reals")
        << ValuePair(makeVariantValue(QVariant(QPoint(1, 2))), makeVariantValue(QVariant(QPointF(1, 2))));

    // __eq makes distinct tables equal, and __tostring may answer differently every time.
    QList<LuaValue> tables = m_engine->evaluate(QStringLiteral(
        "local mt = { __eq = function() return true end } return setmetatable({}, mt), setmetatable({}, mt)"));
    QTest::newRow("tables equal by __eq") << ValuePair(tables.value(0), tables.value(1));
    tables = m_engine->evaluate(QStringLiteral(
        "local n = 0 local t = setmetatable({}, { __tostring = function() n = n + 1 return tostring(n) end }) return t, t"));
    QTest::newRow("table with a changing __tostring") << ValuePair(tables.value(0), tables.value(1));
}

void tst_InternalSignals::hashAgreesWithEquality()
{
    QFETCH(ValuePair, values);
    QVERIFY(values.first.equals(values.second) || values.second.equals(values.first));
    QCOMPARE(qHash(values.first), qHash(values.second));
}

QTEST_GUILESS_MAIN(tst_InternalSignals)
#include "tst_internal_signals.moc"
#include "moc_bridgefixtures.cpp"
