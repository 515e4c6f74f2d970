#ifndef PROTECTEDCALL_P_H
#define PROTECTEDCALL_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine_p.h"
#include "../value/luavalue_p.h"

#include <lua.hpp>

// The protected call with the backtrace handler, inline here: every signal delivery and host
// call runs it.

namespace MirtalunePrivate {

// Whether the engine's error record holds an error. Most calls find none: that costs a compare.
Q_ALWAYS_INLINE bool hasErrorRecord(const LuaEnginePrivate *d)
{
    return !LuaValuePrivate::holdsNothing(d->m_exception)
        && LuaValuePrivate::get(d->m_exception)->m_kind != LuaValuePrivate::Invalid;
}

// [-0, +0] Fills the error record for a call that failed with `status`, its error value on top.
// Never raises.
void recordCallFailure(LuaEnginePrivate *d, lua_State *state, int status, LuaContext *context);

// [-(argumentCount + 1), +(resultCount|1)] callWithHandler for a call that finds an error record:
// the record is put aside while it runs, and a call that succeeds puts it back, so that it
// describes the call and not the errors that failed inside it and were caught.
bool callSettingRecordAside(LuaEnginePrivate *d, lua_State *state, int handlerIndex, int argumentCount,
                            int resultCount, LuaContext *context);

// [-(argumentCount + 1), +(resultCount|1)] The call on top of the stack, as callWithHandler, with
// the record left alone when it succeeds.
Q_ALWAYS_INLINE bool callRecordingFailure(LuaEnginePrivate *d, lua_State *state, int handlerIndex,
                                          int argumentCount, int resultCount, LuaContext *context)
{
    const bool outerHandlerRan = d->m_handlerRan;
    d->m_handlerRan = false;
    const int status = lua_pcallk(state, argumentCount, resultCount, handlerIndex, 0, nullptr);
    if (status != LUA_OK) {
        recordCallFailure(d, state, status, context);
    } else if (d->m_handlerRan) {
        // Most calls succeed without the handler ever running: nothing to drop then.
        LuaValuePrivate::clear(d->m_pendingException);
        d->m_pendingBacktrace.clear();
    }
    d->m_handlerRan = outerHandlerRan;
    return status == LUA_OK;
}

// [-(argumentCount + 1), +(resultCount|1)] Runs the call on top of the stack for `resultCount`
// results (LUA_MULTRET for all) with the backtrace handler at `handlerIndex`, below it; on failure
// the error record describes the error, whether or not the handler could run, and on success it is
// what it was before. A null `context` stands for the engine's current one, made only when a
// failure needs it. The caller counts the active call. Never raises.
Q_ALWAYS_INLINE bool callWithHandler(LuaEnginePrivate *d, lua_State *state, int handlerIndex, int argumentCount,
                                     int resultCount, LuaContext *context)
{
    if (Q_UNLIKELY(hasErrorRecord(d)))
        return callSettingRecordAside(d, state, handlerIndex, argumentCount, resultCount, context);
    const bool called = callRecordingFailure(d, state, handlerIndex, argumentCount, resultCount, context);
    // Errors that failed inside the call and were caught are not the call's.
    if (called && Q_UNLIKELY(hasErrorRecord(d)))
        d->clearExceptions();
    return called;
}

} // namespace MirtalunePrivate

Q_ALWAYS_INLINE bool LuaEnginePrivate::protectedCallAbove(lua_State *state, int handlerIndex, int argumentCount)
{
    return MirtalunePrivate::callWithHandler(this, state, handlerIndex, argumentCount, 0, nullptr);
}

#endif // PROTECTEDCALL_P_H
