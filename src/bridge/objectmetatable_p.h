#ifndef OBJECTMETATABLE_P_H
#define OBJECTMETATABLE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

class LuaEngine;

// [-0, +1] The one metatable of wrapped objects, native functions and method objects:
// __index, __newindex, __call and __gc, each closing over the engine pointer. Both metatables
// are protected: getmetatable gives scripts false for a record.
void buildObjectMetatable(LuaEngine *engine, lua_State *state);

// [-0, +1] The metatable of variant records: only a __gc that frees the QVariant, so that
// indexing or calling a variant still raises Lua's own errors.
void buildVariantMetatable(LuaEngine *engine, lua_State *state);

int objectIndex(lua_State *state);
int objectNewIndex(lua_State *state);

#endif // OBJECTMETATABLE_P_H
