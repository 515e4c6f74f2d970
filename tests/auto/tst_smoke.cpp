/*
 * Runs one chunk through a fresh engine and checks that a number, a nil and a string come back in
 * order, the nil keeping its place.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

class tst_Smoke : public QObject
{
    Q_OBJECT
private slots:
    void evaluatesResults();
};

void tst_Smoke::evaluatesResults()
{
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return 1, nil, 'x'"));
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).toInteger(), 1);
    QVERIFY(results.at(1).isNull());
    QCOMPARE(results.at(2).toString(), QStringLiteral("x"));
}

QTEST_GUILESS_MAIN(tst_Smoke)
#include "tst_smoke.moc"
