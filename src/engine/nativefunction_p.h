#ifndef NATIVEFUNCTION_P_H
#define NATIVEFUNCTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luavalue.h"

#include <lua.hpp>

class LuaContext;

namespace MirtalunePrivate {

struct UserDataRecord;

// Raised into the script for a C++ exception of host code that is no std::exception, which
// has no text of its own.
inline constexpr char UnknownExceptionMessage[] = "Unknown C++ exception.";

// Whether the exception being handled is a Lua error: the C++ build of Lua throws a pointer to
// its (here incomplete) lua_longjmp. Only Lua's own handler may end one, since it also
// restores the state's call frames; host code that catches every exception passes it on.
bool handlingLuaError();

// [-0, +0] Runs the native function of `record` for the call on the context's stack (the function
// object in slot 1, the arguments above it), whose slots the caller clears. The function's result
// goes to `result`; a value it asked to raise is left in the context's thrown value. May raise out
// of memory, and passes on a Lua error that escapes the function.
void callNativeFunction(LuaContext *context, const UserDataRecord *record, LuaValue *result);

} // namespace MirtalunePrivate

#endif // NATIVEFUNCTION_P_H
