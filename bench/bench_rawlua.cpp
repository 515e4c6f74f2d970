// The floor: a minimal hand-written binding of Lua to Qt's meta-object system, doing the
// same work as the other systems with nothing a straightforward binding would not do. Names
// are looked up on every access, and arguments and results travel through QVariant.

#include "benchhost.h"
#include "benchlua.h"

#include <QtCore/qmetaobject.h>
#include <QtCore/qvarlengtharray.h>

namespace {

// Qt 6 takes QMetaType where Qt 5 takes the type id.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
QVariant variantOf(int type, const void *data) { return QVariant(QMetaType(type), data); }
// Converts in place and returns false if the value cannot take the type.
bool convertTo(QVariant &value, int type) { return value.convert(QMetaType(type)); }
#else
// With null data the variant holds a default-constructed value of the type, which invokeMethod
// uses as storage for a result.
QVariant variantOf(int type, const void *data) { return QVariant(type, data); }
bool convertTo(QVariant &value, int type) { return value.convert(type); }
#endif

const char ObjectMetatable[] = "bench.QObject";

// A value of another type raises a Lua error inside luaL_checkudata, so callers never see a null
// return for it.
QObject *toObject(lua_State *state, int index)
{
    return *static_cast<QObject **>(luaL_checkudata(state, index, ObjectMetatable));
}

// [-0, +1]
void pushObject(lua_State *state, QObject *object)
{
    *static_cast<QObject **>(lua_newuserdata(state, sizeof(QObject *))) = object;
    // The metatable is what toObject recognises. It has no __gc, so collecting the userdata leaves
    // the object to its C++ owner.
    luaL_setmetatable(state, ObjectMetatable);
}

// [-0, +1]
void pushVariant(lua_State *state, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        lua_pushboolean(state, value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    // Integers join doubles here because Lua 5.2 has one number type; 64-bit values beyond 2^53
    // may be rounded.
    case QMetaType::Double:
        lua_pushnumber(state, value.toDouble());
        break;
    case QMetaType::QString: {
        const QByteArray text = value.toString().toUtf8();
        lua_pushlstring(state, text.constData(), size_t(text.size()));
        break;
    }
    case QMetaType::QObjectStar:
        pushObject(state, value.value<QObject *>());
        break;
    default:
        lua_pushnil(state);
    }
}

// [-0, +0]
QVariant variantAt(lua_State *state, int index)
{
    switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
        return bool(lua_toboolean(state, index));
    case LUA_TNUMBER:
        return lua_tonumber(state, index);
    case LUA_TSTRING:
        return QString::fromUtf8(lua_tostring(state, index));
    case LUA_TUSERDATA:
        return QVariant::fromValue(toObject(state, index));
    case LUA_TTABLE: {
        QVariantMap map;
        lua_pushnil(state);
        // The key on top of the stack shifts a relative index by one: a table at -1 is at -2 once
        // the key is pushed.
        while (lua_next(state, index < 0 ? index - 1 : index)) {
            // Keys are copied before the conversion: lua_tostring would turn a number key into
            // a string in place and confuse lua_next.
            lua_pushvalue(state, -2);
            // The key copy is on top, so the value is at -2. A nested table recurses, and the keys
            // 1 and "1" end up in the same entry.
            map.insert(QString::fromUtf8(lua_tostring(state, -1)), variantAt(state, -2));
            // Removes the key copy and the value, leaving the original key for the next lua_next.
            lua_pop(state, 2);
        }
        return map;
    }
    default:
        return QVariant();
    }
}

// A method read from an object: upvalue 1 is its method index, the object comes first.
int invokeMethod(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const int index = int(lua_tointeger(state, lua_upvalueindex(1)));
    const QMetaMethod method = object->metaObject()->method(index);
    const int count = method.parameterCount();
    // The object itself is not counted, and surplus arguments are ignored.
    if (lua_gettop(state) - 1 < count)
        return luaL_error(state, "%d arguments expected", count);
    // Slot 0 is for the result and slots 1 to count for the arguments, the layout qt_metacall
    // expects. Up to eight arguments fit without a heap allocation.
    QVarLengthArray<QVariant, 9> values(count + 1);
    QVarLengthArray<void *, 9> arguments(count + 1);
    for (int i = 1; i <= count; ++i) {
        values[i] = variantAt(state, i + 1);
        if (!convertTo(values[i], method.parameterType(i - 1)))
            return luaL_error(state, "argument %d has the wrong type", i);
        // The address is taken after the conversion, which may replace the variant's storage. The
        // array is not resized later, so the address holds until the call.
        arguments[i] = values[i].data();
    }
    const int returnType = method.returnType();
    if (returnType != QMetaType::Void) {
        values[0] = variantOf(returnType, nullptr);
        arguments[0] = values[0].data();
    } else {
        arguments[0] = nullptr;
    }
    object->qt_metacall(QMetaObject::InvokeMetaMethod, index, arguments.data());
    if (returnType == QMetaType::Void)
        return 0;
    pushVariant(state, values[0]);
    return 1;
}

// Matches the bare name without a signature. The search runs down from the highest index, so a
// derived class's method is found before a base's, and the last of several overloads wins.
int methodIndex(const QMetaObject *metaObject, const char *name)
{
    for (int i = metaObject->methodCount() - 1; i >= 0; --i) {
        if (metaObject->method(i).name() == name)
            return i;
    }
    return -1;
}

int objectIndex(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    const QMetaObject *metaObject = object->metaObject();
    const int property = metaObject->indexOfProperty(name);
    // Properties come first, so one hides a method of the same name.
    if (property >= 0) {
        pushVariant(state, metaObject->property(property).read(object));
        return 1;
    }
    const int method = methodIndex(metaObject, name);
    if (method < 0) {
        lua_pushnil(state);
        return 1;
    }
    // For obj:add(5), this returns a closure holding add's index, which Lua then calls with obj
    // and 5.
    lua_pushinteger(state, method);
    lua_pushcclosure(state, invokeMethod, 1);
    return 1;
}

int objectNewIndex(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    const QMetaObject *metaObject = object->metaObject();
    const int property = metaObject->indexOfProperty(name);
    // write() also returns false for a read-only property or a value it cannot convert, so these
    // share one error.
    if (property < 0 || !metaObject->property(property).write(object, variantAt(state, 3)))
        return luaL_error(state, "cannot write property %s", name);
    return 0;
}

// Receives one signal through a dynamic slot, the index just past QObject's own methods, and
// calls a Lua function with the signal's arguments.
class LuaSlot : public QObject
{
public:
    LuaSlot(lua_State *state, int functionRef, const QMetaMethod &signal, QObject *parent)
        : QObject(parent), m_state(state), m_functionRef(functionRef)
    {
        for (int i = 0; i < signal.parameterCount(); ++i)
            m_parameterTypes.append(signal.parameterType(i));
    }

    // The class has no Q_OBJECT, so its meta-object is QObject's and this index is the first one
    // free.
    static int slotIndex() { return QObject::staticMetaObject.methodCount(); }

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override
    {
        // The base handles its own methods and subtracts their count from other ids, so
        // slotIndex() arrives below as 0.
        id = QObject::qt_metacall(call, id, arguments);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        if (id == 0) {
            lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_functionRef);
            // arguments[0] is the return slot, so the signal's parameters start at 1.
            for (int i = 0; i < m_parameterTypes.size(); ++i)
                pushVariant(m_state, variantOf(m_parameterTypes.at(i), arguments[i + 1]));
            // The call is protected because a Lua error must not jump out through Qt's signal
            // emission.
            if (lua_pcall(m_state, m_parameterTypes.size(), 0, 0) != LUA_OK) {
                qWarning("signal handler failed: %s", lua_tostring(m_state, -1));
                lua_pop(m_state, 1);
            }
        }
        // A negative id tells the caller that the call has been handled.
        return -1;
    }

private:
    lua_State *m_state;
    // The registry reference keeps the function from being collected while only the connection
    // uses it.
    int m_functionRef;
    QVector<int> m_parameterTypes;
};

} // namespace

int bench::lua::connect(lua_State *state)
{
    QObject *object = toObject(state, 1);
    const char *name = luaL_checkstring(state, 2);
    luaL_checktype(state, 3, LUA_TFUNCTION);
    const QMetaObject *metaObject = object->metaObject();
    const int signal = methodIndex(metaObject, name);
    // methodIndex also finds slots and invokables, hence the check of the method type.
    if (signal < 0 || metaObject->method(signal).methodType() != QMetaMethod::Signal)
        return luaL_error(state, "no signal %s", name);
    lua_pushvalue(state, 3);
    // luaL_ref pops the copy pushed above and leaves the argument in place.
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
    // The receiver is a child of the sender, so it lives exactly as long as the connection.
    auto *receiver = new LuaSlot(state, ref, metaObject->method(signal), object);
    // Connecting by index bypasses the signature check, which would find no declared slot in
    // LuaSlot.
    QMetaObject::connect(object, signal, receiver, LuaSlot::slotIndex());
    return 0;
}

// Has to run before pushHost, because luaL_setmetatable looks the metatable up by the name
// registered here.
void bench::lua::openBinding(lua_State *state)
{
    luaL_newmetatable(state, ObjectMetatable);
    lua_pushcfunction(state, objectIndex);
    lua_setfield(state, -2, "__index");
    lua_pushcfunction(state, objectNewIndex);
    lua_setfield(state, -2, "__newindex");
    lua_pop(state, 1);
}

void bench::lua::pushHost(lua_State *state, BenchHost *host)
{
    pushObject(state, host);
}

QVariantMap bench::lua::mapAt(lua_State *state, int index)
{
    // Anything but a table converts to an empty map.
    return variantAt(state, index).toMap();
}
