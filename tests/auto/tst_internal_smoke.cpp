/*
 * Checks that a newly built engine leaves nothing on its current Lua stack, so that positions
 * counted from the bottom start at 1.
 */
#include <luaengine.h>

#include "engine/luaengine_p.h"
#include "engine/stackguard_p.h"

#include <QtTest/QtTest>

class tst_InternalSmoke : public QObject
{
    Q_OBJECT
private slots:
    void mainStackEmptyAfterConstruction();
};

void tst_InternalSmoke::mainStackEmptyAfterConstruction()
{
    LuaEngine engine;
    QCOMPARE(lua_gettop(LuaEnginePrivate::get(&engine)->currentState()), 0);
}

QTEST_GUILESS_MAIN(tst_InternalSmoke)
#include "tst_internal_smoke.moc"
