#include "chunkreader_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "protectedrun_p.h"
#include "stackguard_p.h"
#include "../value/luavalue_p.h"

// The error value at `index`. A message is read as it is: after running out of memory, a
// protected region to read it in may not be had.
static LuaValue errorValueAt(LuaContext *context, int index)
{
    lua_State *state = stateOf(context);
    if (readsWithoutAllocating(state, index))
        return valueFromStack(context, index);
    LuaValue value;
    lua_pushvalue(state, index);
    runProtected(state, [&](lua_State *) { value = valueFromStack(context, 1); }, 1);
    return value;
}

// Runs the call that lies at `functionIndex` with LUA_MULTRET and the backtrace handler; on
// failure the error record describes the error, whether or not the handler could run.
static bool callWithHandler(LuaEnginePrivate *d, lua_State *state, int functionIndex, int argumentCount,
                            LuaContext *context)
{
    // Fetching the handler reads an existing table only and cannot raise.
    lua_rawgeti(state, LUA_REGISTRYINDEX, HandlerRegistryIndex);
    lua_insert(state, functionIndex);

    const bool outerHandlerRan = d->m_handlerRan;
    d->m_handlerRan = false;
    const int status = lua_pcallk(state, argumentCount, LUA_MULTRET, functionIndex, 0, nullptr);
    lua_remove(state, functionIndex);
    if (status != LUA_OK) {
        if (d->m_handlerRan && status == LUA_ERRRUN) {
            d->m_exception = d->m_pendingException;
            d->m_backtrace = d->m_pendingBacktrace;
            d->m_lineNumber = d->m_pendingLineNumber;
        } else {
            // Out of memory, or an error in the handler itself: Lua did not (or not fully)
            // run the handler; the value it reports is all there is.
            d->m_exception = errorValueAt(context, functionIndex);
            d->m_backtrace.clear();
            d->m_lineNumber = 0;
        }
    }
    // Most calls succeed without the handler ever running: nothing to drop then.
    if (d->m_handlerRan) {
        LuaValuePrivate::get(d->m_pendingException)->release();
        d->m_pendingBacktrace.clear();
    }
    d->m_handlerRan = outerHandlerRan;
    return status == LUA_OK;
}

bool LuaEnginePrivate::protectedCall(LuaContext *context, int argumentCount)
{
    lua_State *state = stateOf(context);
    if (!lua_checkstack(state, 2))
        return false;
    const int functionIndex = lua_gettop(state) - argumentCount;
    return callWithHandler(this, state, functionIndex, argumentCount, context);
}

bool LuaEnginePrivate::protectedCall(LuaContext *context, const LuaValue &function,
                                     const QList<LuaValue> &arguments)
{
    lua_State *state = stateOf(context);
    const auto pushAll = [&](lua_State *) {
        LuaValuePrivate::get(function)->push(context);
        for (const LuaValue &argument : arguments)
            LuaValuePrivate::get(argument)->push(context);
    };
    bool plain = LuaValuePrivate::get(function)->pushesWithoutAllocating();
    for (int i = 0; plain && i < arguments.size(); ++i)
        plain = LuaValuePrivate::get(arguments.at(i))->pushesWithoutAllocating();
    const bool pushed = pushForCall(state, arguments.size() + 1, plain, pushAll);
    if (!pushed) {
        lua_pushnil(state);
        return false;
    }
    return protectedCall(context, arguments.size());
}

// Reads the `count` values on top of the context's stack into `results`, in order, and pops them.
void readResults(LuaContext *context, int count, QList<LuaValue> *results)
{
    lua_State *state = stateOf(context);
    bool plain = true;
    for (int index = lua_gettop(state) - count + 1; plain && index <= lua_gettop(state); ++index)
        plain = readsWithoutAllocating(state, index);
    if (plain) {
        results->reserve(count);
        for (int index = lua_gettop(state) - count + 1; index <= lua_gettop(state); ++index)
            results->append(valueFromStack(context, index));
        lua_pop(state, count);
        return;
    }
    const bool read = runProtected(stateOf(context), [&](lua_State *) {
        results->clear();
        results->reserve(count);
        for (int index = 1; index <= count; ++index)
            results->append(valueFromStack(context, index));
    }, count);
    // Some of the results are no result.
    if (!read)
        results->clear();
}

QList<LuaValue> LuaEngine::evaluate(const QString &script, const QString &chunkName)
{
    d->clearExceptions();
    QList<LuaValue> results;
    lua_State *state = d->currentState();
    if (!state)
        return results;
    RunScope run(&d->m_limits, state);
    LuaContext *context = d->currentContext();
    ChunkReaderState reader;
    reader.source = script.toUtf8();
    const QByteArray name = chunkName.toUtf8();
    // The chunk runs outside any frame of ours, so that its backtrace ends with its own levels;
    // loading and the handler's protected call cannot raise, reading the values can.
    StackGuard guard(state);
    const int base = lua_gettop(state);
    if (lua_load(state, readChunk, &reader, name.constData(), nullptr) != LUA_OK) {
        d->m_exception = errorValueAt(context, -1);
        return results;
    }
    if (d->protectedCall(context, 0))
        readResults(context, lua_gettop(state) - base, &results);
    if (d->m_limits.m_runDepth == 1 && !d->m_salvagedRecords.isEmpty())
        releaseSalvagedRecords(d);
    return results;
}
