#ifndef LUACONTEXT_P_H
#define LUACONTEXT_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luacontext.h"

#include <lua.hpp>

class LuaContextPrivate
{
public:
    static LuaContextPrivate *get(const LuaContext *context) { return context->d; }

    lua_State *m_state = nullptr;
    LuaEngine *m_engine = nullptr;
    LuaValue m_data;
    LuaValue m_thrownValue;
};

namespace MirtalunePrivate {

inline lua_State *stateOf(const LuaContext *context)
{
    return context ? LuaContextPrivate::get(context)->m_state : nullptr;
}

// A new context owned by the caller; a null state means the engine's current state.
LuaContext *createContext(LuaEngine *engine, lua_State *state);

} // namespace MirtalunePrivate

#endif // LUACONTEXT_P_H
