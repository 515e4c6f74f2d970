#ifndef BENCHLUA_H
#define BENCHLUA_H

#include <QtCore/qvariant.h>

#include <lua.hpp>

class BenchHost;

// What each hand-written Lua binding supplies. Everything else, the state with its standard
// libraries, the host functions, the calls into Lua and the workloads, is in benchlua.cpp and
// the same for both bindings, so that the binding is all that differs between them.
namespace bench::lua {

// [-0, +0] Sets the binding up in a new state: the host object's metatable.
void openBinding(lua_State *state);

// [-0, +1]
void pushHost(lua_State *state, BenchHost *host);

// connect(object, signalName, function), the global that W4 connects its handler with.
int connect(lua_State *state);

// [-0, +0] The table at `index` as a map (W7); an empty map for anything else.
QVariantMap mapAt(lua_State *state, int index);

} // namespace bench::lua

#endif // BENCHLUA_H
