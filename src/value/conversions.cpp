#include "luavalue_p.h"
#include "../bridge/objectmetatable_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"

#include <QtCore/qhash.h>

using namespace MirtalunePrivate;

int LuaValuePrivate::referencedType() const
{
    LuaEnginePrivate *engine = m_kind == Referenced ? liveEngine() : nullptr;
    if (!engine)
        return LUA_TNONE;
    LuaContext *context = engine->currentContext();
    lua_State *state = stateOf(context);
    if (!lua_checkstack(state, 1))
        return LUA_TNONE;
    push(context);
    const int type = lua_type(state, -1);
    lua_pop(state, 1);
    return type;
}

// [-0, +0] The record of `kind` behind the value, or null; never raises.
static const UserDataRecord *recordOf(const LuaValuePrivate *d, RecordKind kind)
{
    const UserDataRecord *record = d->userData();
    return record && record->kind == kind ? record : nullptr;
}

bool LuaValue::isBool() const
{
    const auto d = LuaValuePrivate::get(*this);
    return d->m_kind == LuaValuePrivate::Variant && d->m_variant && d->m_variant->canConvert<bool>();
}

bool LuaValue::isString() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind != LuaValuePrivate::Variant || !d->m_variant)
        return false;
    const int type = d->m_variant->userType();
    return type == QMetaType::QString || type == QMetaType::QByteArray;
}

// [-0, +0] What Lua's own conversion reads the string's bytes as, if a number. Values without an
// engine name no state to ask; a small state of our own answers for them.
static bool luaNumberOf(const QVariant &variant, double *number)
{
    const QByteArray bytes = variant.userType() == QMetaType::QString ? variant.toString().toUtf8()
                                                                       : variant.toByteArray();
    struct ScratchState
    {
        lua_State *state = luaL_newstate();
        ~ScratchState() { if (state) lua_close(state); }
    };
    static thread_local ScratchState scratch;
    int isNumber = 0;
    runProtected(scratch.state, [&](lua_State *state) {
        lua_pushlstring(state, bytes.constData(), size_t(bytes.size()));
        *number = lua_tonumberx(state, -1, &isNumber);
    });
    return isNumber;
}

bool LuaValue::isNumber() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind != LuaValuePrivate::Variant || !d->m_variant)
        return false;
    // What lua_isnumber says of the pushed form: numbers, and strings that Lua's own
    // conversion reads as numbers.
    const int type = d->m_variant->userType();
    if (isNumericType(type) || QtCompat::isEnumeration(type))
        return true;
    double number;
    return isString() && luaNumberOf(*d->m_variant, &number);
}

bool LuaValue::isQObject() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind == LuaValuePrivate::Variant)
        return d->m_variant && d->m_variant->canConvert<QObject *>();
    const UserDataRecord *record = recordOf(d, QObjectKind);
    return record && recordObject(record);
}

bool LuaValue::isVariant() const
{
    const auto d = LuaValuePrivate::get(*this);
    return recordOf(d, VariantKind) != nullptr;
}

bool LuaValue::isTable() const
{
    const auto d = LuaValuePrivate::get(*this);
    return d->referencedType() == LUA_TTABLE;
}

bool LuaValue::isObject() const
{
    return isTable();
}

QString LuaValue::toString() const
{
    const auto d = LuaValuePrivate::get(*this);
    switch (d->m_kind) {
    case LuaValuePrivate::Variant:
        if (!d->m_variant)
            return QString();
        // All of the bytes: Qt's own conversion stops at a NUL byte.
        if (d->m_variant->userType() == QMetaType::QByteArray)
            return QString::fromUtf8(*static_cast<const QByteArray *>(d->m_variant->constData()));
        return d->m_variant->toString();
    case LuaValuePrivate::Referenced:
        switch (d->referencedType()) {
        case LUA_TNONE: // the engine is gone: nothing to name
            return QString();
        case LUA_TTABLE:
            return QStringLiteral("LuaTable");
        default:
            return QStringLiteral("LuaRef");
        }
    default:
        return QString();
    }
}

bool LuaValue::toBool() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind == LuaValuePrivate::Variant)
        return d->m_variant && d->m_variant->toBool();
    return !toString().isEmpty();
}

double LuaValue::toDouble() const
{
    // Numbers from scripts are doubles: read them as noted beside the variant.
    double number;
    if (LuaValuePrivate::heldDouble(*this, &number))
        return number;
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind != LuaValuePrivate::Variant || !d->m_variant)
        return 0;
    // Strings read as Lua reads them ("0x10" is 16); others are no number.
    if (isString())
        return luaNumberOf(*d->m_variant, &number) ? number : 0;
    return d->m_variant->toDouble();
}

int LuaValue::toInteger() const
{
    // As QVariant converts a double, without its dispatch; past int's range it decides.
    double number;
    int rounded;
    if (LuaValuePrivate::heldDouble(*this, &number) && roundsToInt(number, &rounded))
        return rounded;
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind != LuaValuePrivate::Variant || !d->m_variant)
        return 0;
    if (isString())
        return QVariant(toDouble()).toInt();
    return d->m_variant->toInt();
}

QObject *LuaValue::toQObject() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind == LuaValuePrivate::Variant)
        return isQObject() ? d->m_variant->value<QObject *>() : nullptr;
    const UserDataRecord *record = recordOf(d, QObjectKind);
    return record ? recordObject(record) : nullptr;
}

QVariant LuaValue::toVariant() const
{
    const auto d = LuaValuePrivate::get(*this);
    if (d->m_kind == LuaValuePrivate::Variant)
        return d->m_variant ? *d->m_variant : QVariant();
    if (d->m_kind != LuaValuePrivate::Referenced)
        return QVariant();
    if (const UserDataRecord *record = d->userData()) {
        if (record->kind == VariantKind && record->variant)
            return *record->variant;
        if (record->kind == QObjectKind && recordObject(record))
            return QVariant::fromValue<QObject *>(recordObject(record));
        return QVariant();
    }
    if (isTable())
        return d->tableToMap();
    return QVariant();
}

namespace {

// Converts tables to QVariantMaps. Every table converts once: one met again gets the map made
// the first time (Qt's maps are implicitly shared), so tables that share subtables cost what
// their distinct tables cost. A table within itself (the globals table holds itself as _G), one
// nested too deeply or two keys with one text fail the whole conversion.
struct TableConverter
{
    HostConversion conversion;
    // Each table converted so far, with its height.
    QHash<const void *, std::pair<QVariant, int>> seen {};

    lua_State *state() const { return conversion.state; }

    // [-0, +0] The text of the key at `index`: strings, numbers and booleans as Lua writes them,
    // other keys by their kind, as LuaValue::toString() names them.
    bool keyText(int index, QString *text)
    {
        switch (lua_type(state(), index)) {
        case LUA_TSTRING:
            return conversion.keyText(index, text);
        case LUA_TNUMBER:
        case LUA_TBOOLEAN:
            *text = plainVariantAt(state(), index).toString();
            return true;
        case LUA_TTABLE:
            *text = QStringLiteral("LuaTable");
            return true;
        default:
            *text = QStringLiteral("LuaRef");
            return true;
        }
    }

    // [-0, +0] The value at `index`, which is not a table.
    bool scalar(int index, QVariant *value)
    {
        switch (lua_type(state(), index)) {
        case LUA_TSTRING:
            return conversion.string(index, value);
        default:
            *value = scalarAt(conversion.engine, state(), index);
            return true;
        }
    }

    // [-0, +0] The element at `index`, tables converted.
    bool element(int index, QVariant *value)
    {
        if (!conversion.chargeElement())
            return false;
        return lua_type(state(), index) == LUA_TTABLE ? convert(index, value) : scalar(index, value);
    }

    // [-0, +0] May raise out of memory.
    bool convert(int index, QVariant *result)
    {
        const void *identity = lua_topointer(state(), index);
        const auto known = seen.constFind(identity);
        if (known != seen.constEnd()) {
            *result = known->first;
            return conversion.reuse(known->second);
        }
        if (!conversion.enter(index))
            return false;
        QVariantMap map;
        lua_pushnil(state());
        while (lua_next(state(), index)) {
            QString key;
            QVariant value;
            if (!keyText(-2, &key) || !element(lua_gettop(state()), &value) || !conversion.insert(&map, key, value)) {
                lua_pop(state(), 2);
                conversion.leave();
                return false;
            }
            lua_pop(state(), 1);
        }
        *result = map;
        seen.insert(identity, { *result, conversion.leave() });
        return true;
    }
};

}

QVariant LuaValuePrivate::tableToMap() const
{
    LuaEnginePrivate *engine = liveEngine();
    if (!engine)
        return QVariant();
    QVariant result;
    runProtected(engine->currentState(), [&](lua_State *state) {
        push(engine->currentContext());
        TableConverter converter{ HostConversion(engine, state) };
        if (!converter.convert(lua_gettop(state), &result)) {
            result = QVariant();
            // The run meets the error at its next instruction.
            if (converter.conversion.failure == HostConversion::Stopped)
                engine->m_limits.raiseStop(state);
            converter.conversion.warnOfFailure();
        }
    });
    return result;
}

QVariantList LuaValue::toVariantList() const
{
    const auto d = LuaValuePrivate::get(*this);
    QVariantList result;
    LuaEnginePrivate *engine = d->m_kind == LuaValuePrivate::Referenced ? d->liveEngine() : nullptr;
    if (!engine)
        return result;
    runProtected(engine->currentState(), [&](lua_State *state) {
        result.clear();
        d->push(engine->currentContext());
        if (lua_type(state, -1) != LUA_TTABLE)
            return;
        const int table = lua_gettop(state);
        const int count = int(lua_rawlen(state, table));
        // A sequence has exactly the keys 1..n.
        int keys = 0;
        lua_pushnil(state);
        while (lua_next(state, table)) {
            lua_pop(state, 1);
            int isNumber = 0;
            const double key = lua_type(state, -1) == LUA_TNUMBER ? lua_tonumberx(state, -1, &isNumber) : 0;
            if (!isNumber || key < 1 || key > count || key != double(qint64(key)))
                return;
            ++keys;
        }
        if (keys != count)
            return;
        TableConverter converter{ HostConversion(engine, state) };
        if (!converter.conversion.enter(table)) {
            converter.conversion.warnOfFailure();
            return;
        }
        result.reserve(count);
        for (int key = 1; key <= count; ++key) {
            lua_rawgeti(state, table, key);
            QVariant item;
            if (!converter.element(table + 1, &item)) {
                result.clear();
                if (converter.conversion.failure == HostConversion::Stopped)
                    engine->m_limits.raiseStop(state);
                converter.conversion.warnOfFailure();
                return;
            }
            result.append(item);
            lua_settop(state, table);
        }
    });
    return result;
}

bool LuaValue::equals(const LuaValue &other) const
{
    const auto d = LuaValuePrivate::get(*this);
    if (!isValid() || !other.isValid())
        return false;
    const auto o = LuaValuePrivate::get(other);
    if (d->m_kind != o->m_kind || d->m_engine.data() != o->m_engine.data())
        return false;
    if (d->m_kind == LuaValuePrivate::Variant)
        return *d->m_variant == *o->m_variant;
    if (d->m_kind != LuaValuePrivate::Referenced)
        return false;
    LuaEnginePrivate *engine = d->liveEngine();
    bool equal = false;
    // __eq may run script code, which may raise.
    runProtected(engine->currentState(), [&](lua_State *state) {
        LuaContext *context = engine->currentContext();
        d->push(context);
        o->push(context);
        equal = lua_compare(state, -1, -2, LUA_OPEQ);
    });
    return equal;
}

QDebug operator<<(QDebug debug, const LuaValue &value)
{
    debug.nospace() << "LuaValue(";
    const auto d = LuaValuePrivate::get(value);
    switch (d->m_kind) {
    case LuaValuePrivate::Null:
        debug << "Null";
        break;
    case LuaValuePrivate::Referenced:
        // Published objects, method objects and variants show what they hold, as tostring does.
        if (const UserDataRecord *record = d->userData())
            debug << recordText(record).constData();
        else
            debug << "Object";
        break;
    case LuaValuePrivate::Variant:
        if (value.isString())
            debug << '"' << value.toString().toUtf8().constData() << '"';
        else
            debug << value.toString().toUtf8().constData();
        break;
    case LuaValuePrivate::Invalid:
        break;
    }
    debug << ")";
    return debug;
}
