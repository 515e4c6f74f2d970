/*
 * Turns C++ callbacks into functions that a script can call, and runs them when it does.
 * newFunction stores the callback and its optional data in a userdata record, and
 * callNativeFunction reads both back from that record. Exceptions that leave the callback become
 * script errors, except Lua's own, which pass on.
 */
#include "nativefunction_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "protectedrun_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../value/luavalue_p.h"

#include <cxxabi.h>

#include <exception>
#include <typeinfo>

using namespace MirtalunePrivate;

struct lua_longjmp;

namespace MirtalunePrivate {

bool handlingLuaError()
{
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type && *type == typeid(lua_longjmp *);
}

} // namespace MirtalunePrivate

LuaValue LuaEngine::newFunction(NativeFunction function, const LuaValue &data)
{
    // Stays a default-constructed value when the protected body fails.
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *) {
        LuaContext *context = d->currentContext();
        UserDataRecord *record = newRecord(d, context, FunctionKind);
        record->function = function;
        // A Lua value of this engine may refer back to the function: it goes where the
        // collector sees it.
        const auto v = LuaValuePrivate::get(data);
        if (v->m_kind == LuaValuePrivate::Referenced && v->liveEngine() == d) {
            lua_State *state = stateOf(context);
            pushUserValue(state, -1, record);
            v->push(context);
            lua_rawseti(state, -2, DataKey);
            lua_pop(state, 1);
            record->hasDataInUserValue = true;
        } else if (data.isValid()) {
            record->data = new LuaValue(data);
        }
        // The user value is popped again above, so the new function object is on top in each case.
        result = valueFromStack(context, -1);
    });
    return result;
}

namespace MirtalunePrivate {

void callNativeFunction(LuaContext *context, const UserDataRecord *record, LuaValue *result)
{
    LuaContextPrivate *c = LuaContextPrivate::get(context);
    if (record->data || record->hasDataInUserValue)
        c->m_data = functionData(context, 1, record);
    if (record->function) {
        // A C++ exception must not unwind through Lua's frames as if it were a Lua error.
        try {
            LuaValue returned = record->function(context, c->m_engine);
            result->swap(returned);
        } catch (const std::exception &exception) {
            context->throwError(QString::fromUtf8(exception.what()));
        } catch (...) {
            // A Lua error is thrown as a pointer, so it misses the std::exception handler and
            // lands here beside, say, a thrown int: the first is rethrown, the second becomes the
            // fixed message.
            if (handlingLuaError())
                throw;
            context->throwError(QString::fromLatin1(UnknownExceptionMessage));
        }
    }
}

} // namespace MirtalunePrivate
