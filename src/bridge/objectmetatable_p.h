#ifndef OBJECTMETATABLE_P_H
#define OBJECTMETATABLE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

#include <QtCore/qbytearray.h>

namespace MirtalunePrivate {

struct UserDataRecord;

// [-0, +1] The one metatable of wrapped objects, native functions and method objects:
// __index, __newindex, __call and __gc, which find their engine through the state, and
// __tostring and __pairs, so that scripts can read and explore what they are given. Both metatables
// are protected: getmetatable gives scripts false for a record. __index also closes over the
// method objects' metatable, at `methodMetatable`, which every method read gives its result.
void buildObjectMetatable(lua_State *state, int methodMetatable);

// [-0, +1] The metatable of plain method objects: the object metatable without __gc.
void buildMethodMetatable(lua_State *state);

// The upvalues of __index: the method objects' metatable, and the method object read last with
// the name it was read under (see LuaEnginePrivate::m_lastMethodRead).
constexpr int MethodMetatableUpvalue = 1;
constexpr int LastMethodUpvalue = 2;
constexpr int LastMethodNameUpvalue = 3;
constexpr int IndexUpvalueCount = 3;

// [-0, +1] The metatable of variant records: a __gc that frees the QVariant and a __tostring,
// so that indexing or calling a variant still raises Lua's own errors.
void buildVariantMetatable(lua_State *state);

// What tostring gives for a record, modelled on QObject's debug stream: "Widget(0x..., name =
// "knob")", "QObject(0x0)" once the object is gone, "Method(setSize(int))" with every
// candidate's signature, "QVariant(QPoint, QPoint(1,2))", "NativeFunction(0x...)".
QByteArray recordText(const UserDataRecord *record);

} // namespace MirtalunePrivate

#endif // OBJECTMETATABLE_P_H
