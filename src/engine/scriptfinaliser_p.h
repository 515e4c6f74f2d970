#ifndef SCRIPTFINALISER_P_H
#define SCRIPTFINALISER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

class LuaEnginePrivate;

namespace MirtalunePrivate {

// Lua calls __gc metamethods with its hooks off, so a script's finaliser would escape the
// interruption flag, the instruction budget and any timeout. The engine's setmetatable never
// lets Lua mark a table for finalisation itself: it gives the table a small userdata of the
// engine's, whose own __gc runs the script's finaliser on a fresh thread, which has the hook.

// [-0, +0] Replaces the base library's setmetatable in the globals of `state`. May raise out of
// memory.
void installScriptFinalisers(lua_State *state);

// [-(count + 1), +1] Calls the function below the `count` values on top of the stack on a new
// thread, which inherits the engine's hook, as a run of its own or as part of the one under
// way. For script code that Lua would otherwise run with its hooks off: finalisers, and what
// the engine's own __gc reaches. Leaves nil on success, the error value on failure (nil when
// not even the thread could be made), and tells which. While the engine is destroyed, a call
// past the teardown bound does not run, and counts as a success.
bool callHooked(LuaEnginePrivate *d, lua_State *state, int count);

} // namespace MirtalunePrivate

#endif // SCRIPTFINALISER_P_H
