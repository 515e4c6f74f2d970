/*
 * Drives the conversion between Lua stack slots and LuaValue in both directions, below the public
 * API. In one direction raw values go onto the main state's stack through the Lua C API and
 * valueFromStack reads them. In the other, push on a value's private part puts it on the stack and
 * the test inspects what landed there. Tests that touch a stack build an engine of their own, so
 * absolute indexes count from 1, and they check the stack height to catch a conversion that leaks
 * or eats a slot.
 */
#include <luaengine.h>

#include "engine/luacontext_p.h"
#include "engine/luaengine_p.h"
#include "value/luavalue_p.h"

#include <QtTest/QtTest>

#include <memory>

using namespace MirtalunePrivate;

// A user-defined type, for checking that a variant's type and content survive being wrapped in a
// LuaValue.
struct Marker
{
    int id = 0;
    bool operator==(const Marker &other) const { return id == other.id; }
};
// Qt 5 needs this declaration before QVariant::fromValue accepts a Marker.
Q_DECLARE_METATYPE(Marker)

static lua_State *mainState(LuaEngine &engine)
{
    // The tests push here and read through currentContext(). That works because, with no call
    // running, both mean the same stack.
    return LuaEnginePrivate::get(&engine)->m_frames.first().state;
}

static LuaValuePrivate::Kind kindOf(const LuaValue &value)
{
    return LuaValuePrivate::get(value)->m_kind;
}

// Never called; the tests need a C function just as a value to push and compare.
static int dummyFunction(lua_State *)
{
    return 0;
}

class tst_InternalMarshalling : public QObject
{
    Q_OBJECT
private slots:
    void readKinds();
    void readIndexes();
    void referencedRoundTrip();
    void pushVariants_data();
    void pushVariants();
    void pushNullAndInvalid();
    void pushOtherEnginesValue();
    void lightUserdataIsNotValid();
    void makeVariantValueKeepsType_data();
    void makeVariantValueKeepsType();
};

void tst_InternalMarshalling::readKinds()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    LuaContext *context = engine.currentContext();
    // The push order is the contract for the rest of the test: nil is at index 1, the full
    // userdata at 12, and the kinds below are listed in the same order.
    lua_pushnil(state);
    lua_pushboolean(state, 0);
    lua_pushnumber(state, 2.5);
    lua_pushstring(state, "12");
    lua_pushstring(state, "0x10");
    lua_pushstring(state, "abc");
    // The explicit length carries the bytes past the NUL; lua_pushstring would stop after "ab".
    lua_pushlstring(state, "ab\0cd", 5);
    lua_createtable(state, 0, 0);
    lua_pushcfunction(state, dummyFunction);
    lua_newthread(state);
    lua_pushlightuserdata(state, &engine);
    lua_newuserdata(state, 4);
    const int top = lua_gettop(state);

    QList<LuaValue> values;
    for (int index = 1; index <= top; ++index)
        values << valueFromStack(context, index);
    QCOMPARE(lua_gettop(state), top);

    const QList<LuaValuePrivate::Kind> kinds{
        LuaValuePrivate::Null, LuaValuePrivate::Variant, LuaValuePrivate::Variant, LuaValuePrivate::Variant,
        LuaValuePrivate::Variant, LuaValuePrivate::Variant, LuaValuePrivate::Variant, LuaValuePrivate::Referenced,
        LuaValuePrivate::Referenced, LuaValuePrivate::Referenced, LuaValuePrivate::Referenced,
        LuaValuePrivate::Referenced };
    // Checked before the loop, because a failed QCOMPARE returns and so keeps at(i) within both
    // lists.
    QCOMPARE(values.size(), kinds.size());
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(kindOf(values.at(i)), kinds.at(i));
        // Plain values read from a stack know their engine too, unlike those from
        // makeVariantValue, whose engine is null.
        QCOMPARE(values.at(i).engine(), &engine);
    }
    // Strings stay strings, numeric or not, NUL bytes and all.
    const QList<QVariant> variants{ QVariant(false), QVariant(2.5), QVariant(QStringLiteral("12")),
                                    QVariant(QStringLiteral("0x10")), QVariant(QStringLiteral("abc")),
                                    QVariant(QString::fromLatin1("ab\0cd", 5)) };
    for (int i = 0; i < variants.size(); ++i) {
        // The offset skips the nil at position 0: for i = 2, the text "12" is held by
        // values.at(3).
        const QVariant &held = *LuaValuePrivate::get(values.at(i + 1))->m_variant;
        // The type is compared first because in Qt 5 QVariant's == converts between types, so the
        // number 12 and the text "12" would count as equal.
        QCOMPARE(held.userType(), variants.at(i).userType());
        QCOMPARE(held, variants.at(i));
    }
    // Reading a number-like string left it a string on the stack.
    QCOMPARE(lua_type(state, 4), LUA_TSTRING);
    lua_settop(state, 0);
}

void tst_InternalMarshalling::readIndexes()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    LuaContext *context = engine.currentContext();
    lua_pushnil(state);
    lua_pushinteger(state, 1);
    lua_pushnil(state);
    // With three slots, -3 is slot 1, -2 is slot 2 and -1 is slot 3. The number in the middle
    // shows up if a negative index is resolved one slot off.
    QVERIFY(valueFromStack(context, 1).isNull());
    QVERIFY(valueFromStack(context, -1).isNull());
    QVERIFY(valueFromStack(context, -3).isNull());
    QCOMPARE(valueFromStack(context, -2).toInteger(), 1);
    // One past the top is no value at all, which differs from nil: the result is Invalid and has
    // no engine, where nil gives Null.
    const LuaValue beyond = valueFromStack(context, 4);
    QCOMPARE(kindOf(beyond), LuaValuePrivate::Invalid);
    QCOMPARE(beyond.engine(), nullptr);
    QCOMPARE(lua_gettop(state), 3);
    lua_settop(state, 0);
}

void tst_InternalMarshalling::referencedRoundTrip()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    LuaContext *context = engine.currentContext();
    lua_createtable(state, 0, 0);
    lua_createtable(state, 0, 0);
    // Pops the second table and makes it the metatable of the first, so the table stays at index 1
    // and the function lands at 2.
    lua_setmetatable(state, -2);
    lua_pushcfunction(state, dummyFunction);
    lua_newthread(state);
    lua_pushlightuserdata(state, &engine);
    const int top = lua_gettop(state);
    // Positive indexes are needed here, since the two pushes in the body would shift negative
    // ones.
    for (int index = 1; index <= top; ++index) {
        const LuaValue first = valueFromStack(context, index);
        const LuaValue second = valueFromStack(context, index);
        // Two reads of one slot take two references, so neither value relies on the other's.
        QVERIFY(LuaValuePrivate::get(first)->m_ref != LuaValuePrivate::get(second)->m_ref);
        LuaValuePrivate::get(first)->push(context);
        LuaValuePrivate::get(second)->push(context);
        // Raw equality asks for the very same object and consults no metamethod. The second push
        // is at -1, the first at -2.
        QVERIFY(lua_rawequal(state, index, -1));
        QVERIFY(lua_rawequal(state, index, -2));
        lua_pop(state, 2);
    }
    // The table kept its metatable on the way.
    LuaValuePrivate::get(valueFromStack(context, 1))->push(context);
    // Returns 0 and pushes nothing for a value without a metatable, so the result alone settles
    // it.
    QVERIFY(lua_getmetatable(state, -1));
    lua_settop(state, 0);
}

void tst_InternalMarshalling::pushVariants_data()
{
    QTest::addColumn<LuaValue>("value");
    QTest::addColumn<int>("luaType");
    // Compared for numbers and strings; rows of other types leave it empty and it is not looked
    // at.
    QTest::addColumn<QString>("text");
    QTest::newRow("uint 3") << LuaValue(3u) << LUA_TNUMBER << "3";
    QTest::newRow("true") << LuaValue(true) << LUA_TBOOLEAN << "";
    QTest::newRow("text") << LuaValue("x") << LUA_TSTRING << "x";
    QTest::newRow("digits stay a string") << LuaValue("12") << LUA_TSTRING << "12";
    // 0.25 is exact in binary, so widening float to double keeps the text. 0.1f would print as
    // 0.10000000149012.
    QTest::newRow("float") << makeVariantValue(QVariant(0.25f)) << LUA_TNUMBER << "0.25";
    QTest::newRow("short") << makeVariantValue(QVariant::fromValue<short>(-2)) << LUA_TNUMBER << "-2";
    QTest::newRow("unsigned char") << makeVariantValue(QVariant::fromValue<uchar>(250)) << LUA_TNUMBER << "250";
    QTest::newRow("signed char") << makeVariantValue(QVariant::fromValue<signed char>(-9)) << LUA_TNUMBER << "-9";
    // A char is a small integer here: '0' arrives as its code 48, not as the digit.
    QTest::newRow("char") << makeVariantValue(QVariant::fromValue<char>('0')) << LUA_TNUMBER << "48";
    QTest::newRow("ushort") << makeVariantValue(QVariant::fromValue<ushort>(60000)) << LUA_TNUMBER << "60000";
    QTest::newRow("long") << makeVariantValue(QVariant::fromValue<long>(-70000)) << LUA_TNUMBER << "-70000";
    QTest::newRow("ulong") << makeVariantValue(QVariant::fromValue<ulong>(70000)) << LUA_TNUMBER << "70000";
    QTest::newRow("qlonglong") << makeVariantValue(QVariant(qlonglong(-5))) << LUA_TNUMBER << "-5";
    QTest::newRow("double") << makeVariantValue(QVariant(0.5)) << LUA_TNUMBER << "0.5";
    QTest::newRow("bool variant") << makeVariantValue(QVariant(false)) << LUA_TBOOLEAN << "";
    // Unlike char, a QChar is text and becomes a string of one character.
    QTest::newRow("QChar") << makeVariantValue(QVariant(QChar('a'))) << LUA_TSTRING << "a";
    // 2^53 is 9007199254740992. Lua prints numbers with 14 significant digits, which rounds it to
    // 9.0071992547410e+15 and drops the last zero.
    QTest::newRow("qulonglong") << makeVariantValue(QVariant(qulonglong(1) << 53)) << LUA_TNUMBER << "9.007199254741e+15";
    // The two bytes are the UTF-8 form of U+00E4, the one character the text column expects after
    // decoding.
    QTest::newRow("byte array") << makeVariantValue(QVariant(QByteArray("\xc3\xa4"))) << LUA_TSTRING
                                << QString(QChar(0xe4));
    QTest::newRow("string with nul") << makeVariantValue(QVariant(QString::fromLatin1("ab\0cd", 5))) << LUA_TSTRING
                                     << QString::fromLatin1("ab\0cd", 5);
    QTest::newRow("variant list") << makeVariantValue(QVariant(QVariantList{ 1 })) << LUA_TTABLE << "";
    QTest::newRow("variant map") << makeVariantValue(QVariant(QVariantMap())) << LUA_TTABLE << "";
    // A null object pointer becomes nil rather than a wrapper around nothing.
    QTest::newRow("null object") << makeVariantValue(QVariant::fromValue<QObject *>(nullptr)) << LUA_TNIL << "";
    QTest::newRow("invalid variant") << makeVariantValue(QVariant()) << LUA_TNIL << "";
    // A type without a Lua counterpart goes over as userdata.
    QTest::newRow("date") << makeVariantValue(QVariant(QDate(2020, 1, 2))) << LUA_TUSERDATA << "";
}

void tst_InternalMarshalling::pushVariants()
{
    QFETCH(LuaValue, value);
    QFETCH(int, luaType);
    QFETCH(QString, text);
    LuaEngine engine;
    lua_State *state = mainState(engine);
    LuaValuePrivate::get(value)->push(engine.currentContext());
    // One value in, one slot used, also for the rows that end up as nil.
    QCOMPARE(lua_gettop(state), 1);
    QCOMPARE(lua_type(state, -1), luaType);
    // isNumber says what Lua says of the pushed form.
    QCOMPARE(value.isNumber(), bool(lua_isnumber(state, -1)));
    if (luaType == LUA_TBOOLEAN)
        QCOMPARE(bool(lua_toboolean(state, -1)), value.toBool());
    size_t size = 0;
    // lua_tolstring turns a number into a string in place, so the type has to be checked before
    // this line.
    const char *bytes = luaType == LUA_TSTRING || luaType == LUA_TNUMBER ? lua_tolstring(state, -1, &size) : nullptr;
    if (bytes)
        QCOMPARE(QString::fromUtf8(bytes, int(size)), text);
    lua_settop(state, 0);
}

void tst_InternalMarshalling::pushNullAndInvalid()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    // An invalid value still pushes one nil. Pushing nothing would shift the positions of whatever
    // a caller pushes next.
    LuaValuePrivate::get(LuaValue())->push(engine.currentContext());
    LuaValuePrivate::get(engine.nullValue())->push(engine.currentContext());
    QCOMPARE(lua_gettop(state), 2);
    QVERIFY(lua_isnil(state, 1));
    QVERIFY(lua_isnil(state, 2));
    lua_settop(state, 0);
}

void tst_InternalMarshalling::pushOtherEnginesValue()
{
    LuaEngine engine;
    LuaEngine other;
    lua_State *state = mainState(engine);
    // A reference belongs to the engine that made it, so in another engine the value has to arrive
    // as nil, not as some unrelated object.
    const LuaValue foreign = other.newObject();
    auto gone = std::make_unique<LuaEngine>();
    const LuaValue orphan = gone->newObject();
    // The orphan outlives its engine; pushing it must work without the state it came from.
    gone.reset();
    LuaValuePrivate::get(foreign)->push(engine.currentContext());
    LuaValuePrivate::get(orphan)->push(engine.currentContext());
    QCOMPARE(lua_gettop(state), 2);
    QVERIFY(lua_isnil(state, 1));
    QVERIFY(lua_isnil(state, 2));
    lua_settop(state, 0);
}

void tst_InternalMarshalling::lightUserdataIsNotValid()
{
    LuaEngine engine;
    lua_State *state = mainState(engine);
    lua_pushlightuserdata(state, &engine);
    const LuaValue light = valueFromStack(engine.currentContext(), -1);
    // The value is checked with the stack empty, so it has to live on its reference alone.
    lua_settop(state, 0);
    QCOMPARE(kindOf(light), LuaValuePrivate::Referenced);
    QVERIFY(!light.isValid());
    QVERIFY(!light.isVariant());
    QVERIFY(!light.isCallable());
    // A light userdata is a bare pointer, here to the engine itself, with no block of its own to
    // look into.
    QCOMPARE(LuaValuePrivate::get(light)->userData(), nullptr);
    QVERIFY(!light.property(QStringLiteral("x")).isValid());
    // The refused property read must leave nothing behind on the stack.
    QCOMPARE(lua_gettop(state), 0);
}

void tst_InternalMarshalling::makeVariantValueKeepsType_data()
{
    QTest::addColumn<QVariant>("variant");
    QTest::newRow("user type") << QVariant::fromValue(Marker{ 42 });
    QTest::newRow("string list") << QVariant(QStringList{ "a" });
    QTest::newRow("int") << QVariant(5);
    // long has a metatype id of its own, so turning it into int or qlonglong on the way would
    // show.
    QTest::newRow("long") << QVariant::fromValue<long>(5);
    QTest::newRow("invalid") << QVariant();
}

void tst_InternalMarshalling::makeVariantValueKeepsType()
{
    QFETCH(QVariant, variant);
    const LuaValue value = makeVariantValue(variant);
    // The kind is Variant even for the invalid variant; validity is decided by the content, as the
    // isValid comparison below shows.
    QCOMPARE(kindOf(value), LuaValuePrivate::Variant);
    QCOMPARE(value.engine(), nullptr);
    QCOMPARE(value.toVariant().userType(), variant.userType());
    QCOMPARE(value.toVariant(), variant);
    QCOMPARE(value.isValid(), variant.isValid());
    const LuaValue copy = value;
    QCOMPARE(copy.toVariant(), variant);
}

QTEST_GUILESS_MAIN(tst_InternalMarshalling)
#include "tst_internal_marshalling.moc"
