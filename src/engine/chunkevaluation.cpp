#include "chunkreader_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "modulesearch_p.h"
#include "protectedcall_p.h"
#include "protectedrun_p.h"
#include "stackguard_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qfile.h>

using namespace MirtalunePrivate;

// Lua's own words for the failures it reports without running a script.
static const char MemoryMessage[] = "not enough memory";
static const char StackOverflowMessage[] = "stack overflow";
// What an environment that is no Lua value of this engine (a plain value, nil, another
// engine's table) leaves in the record.
static const char EnvironmentMessage[] = "The environment is no table of this engine.";

void LuaEnginePrivate::recordFailure(const QString &message)
{
    LuaValue value(message);
    // As the engine reads a string that a script raised.
    LuaValuePrivate::ownPart(value)->m_engine = q_ptr;
    m_exception.swap(value);
    m_backtrace.clear();
    m_lineNumber = 0;
}

// [-0, +0] Records the error value at `index`. A message is read as it is: after running out of
// memory, a protected region to read it in may not be had, and a value that cannot be read then
// leaves Lua's message for that. Never raises.
static void recordErrorValueAt(LuaEnginePrivate *d, LuaContext *context, int index)
{
    lua_State *state = stateOf(context);
    d->m_backtrace.clear();
    d->m_lineNumber = 0;
    if (readsWithoutAllocating(state, index)) {
        d->m_exception = valueFromStack(context, index);
        return;
    }
    LuaValue value;
    lua_pushvalue(state, index);
    if (!runProtected(state, [&](lua_State *) { value = valueFromStack(context, 1); }, 1))
        d->recordFailure(QLatin1String(MemoryMessage));
    else
        d->m_exception.swap(value);
}

namespace {

struct HeldRecord
{
    LuaValue exception;
    QStringList backtrace;
    int lineNumber = 0;

    // Trades places with the engine's error record.
    void swap(LuaEnginePrivate *d)
    {
        exception.swap(d->m_exception);
        backtrace.swap(d->m_backtrace);
        qSwap(lineNumber, d->m_lineNumber);
    }
};

}

void MirtalunePrivate::recordCallFailure(LuaEnginePrivate *d, lua_State *state, int status, LuaContext *context)
{
    if (d->m_handlerRan && status == LUA_ERRRUN) {
        d->m_exception = d->m_pendingException;
        d->m_backtrace = d->m_pendingBacktrace;
        d->m_lineNumber = d->m_pendingLineNumber;
    } else {
        // Out of memory, or an error in the handler itself: Lua did not (or not fully) run the
        // handler; the value it reports is all there is.
        recordErrorValueAt(d, context ? context : d->currentContext(), lua_gettop(state));
    }
    if (d->m_handlerRan) {
        LuaValuePrivate::clear(d->m_pendingException);
        d->m_pendingBacktrace.clear();
    }
}

bool MirtalunePrivate::callSettingRecordAside(LuaEnginePrivate *d, lua_State *state, int handlerIndex,
                                              int argumentCount, int resultCount, LuaContext *context)
{
    HeldRecord earlier;
    earlier.swap(d);
    const bool called = callRecordingFailure(d, state, handlerIndex, argumentCount, resultCount, context);
    if (called)
        earlier.swap(d);
    return called;
}

bool LuaEnginePrivate::protectedCall(LuaContext *context, int argumentCount)
{
    lua_State *state = stateOf(context);
    if (!lua_checkstack(state, 2)) {
        recordFailure(QLatin1String(StackOverflowMessage));
        return false;
    }
    const int functionIndex = lua_gettop(state) - argumentCount;
    // Fetching the handler reads an existing table only and cannot raise.
    pushMessageHandler(state);
    lua_insert(state, functionIndex);
    ActiveCall active(this);
    const bool called = callWithHandler(this, state, functionIndex, argumentCount, LUA_MULTRET, context);
    lua_remove(state, functionIndex);
    return called;
}

bool LuaEnginePrivate::protectedCall(LuaContext *context, const LuaValue &function, const CallArguments &arguments)
{
    const int count = arguments.count();
    lua_State *state = stateOf(context);
    // The handler goes beneath the function from the start: moving it in and out again would
    // shift the arguments and then the results.
    const auto pushAll = [&](lua_State *) {
        pushMessageHandler(state);
        LuaValuePrivate::push(context, function);
        for (int i = 0; i < count; ++i)
            LuaValuePrivate::push(context, arguments.at(i));
    };
    bool plain = LuaValuePrivate::pushesWithoutAllocating(function);
    for (int i = 0; plain && i < count; ++i)
        plain = LuaValuePrivate::pushesWithoutAllocating(arguments.at(i));
    const int pushed = count + 2;
    if (!pushForCall(state, pushed, plain, pushAll)) {
        // With room on the stack, only a string that cannot be made keeps a value from being
        // pushed.
        recordFailure(QLatin1String(lua_checkstack(state, pushed + 2) ? MemoryMessage : StackOverflowMessage));
        return false;
    }
    // Values pushed without a protected region leave three slots above them; a protected push
    // leaves none, and the error value may need one to be read.
    if (!plain && !lua_checkstack(state, 2)) {
        recordFailure(QLatin1String(StackOverflowMessage));
        return false;
    }
    ActiveCall active(this);
    return callWithHandler(this, state, lua_gettop(state) - count - 1, count, LUA_MULTRET, context);
}

namespace MirtalunePrivate {

// A few results, all of them plain, come back in the engine's own list, whose block is reused
// once the list handed out last has been dropped.
static const int MaxKeptResults = 8;

// [-0, +0] Reads the results from `first` on into the engine's kept list while they are plain, and
// hands that list out: false, with `results` left alone, at the first one that is not. Runs no Lua
// code and allocates nothing in Lua.
static bool readPlainResults(LuaContext *context, int first, int count, QList<LuaValue> *results)
{
    lua_State *state = stateOf(context);
    QList<LuaValue> &kept = LuaEnginePrivate::get(context->engine())->m_plainResults;
    // The list handed out last is still held: it keeps that block, and ours starts afresh.
    if (!kept.isDetached())
        kept = QList<LuaValue>();
    // The results of the call before let go first: the part of a number among them is free
    // then for the first number read.
    for (LuaValue &result : kept)
        LuaValuePrivate::clear(result);
    for (int read = 0; read < count; ++read) {
        const int type = lua_type(state, first + read);
        if (!readsWithoutAllocating(type))
            return false;
        LuaValue value = valueFromStack(context, first + read, type);
        if (read < kept.size())
            kept[read].swap(value);
        else
            kept.append(value);
    }
    while (kept.size() > count)
        kept.removeLast();
    *results = kept;
    return true;
}

bool readResults(LuaContext *context, int count, QList<LuaValue> *results)
{
    if (count == 0)
        return true;
    lua_State *state = stateOf(context);
    const int first = lua_gettop(state) - count + 1;
    if (count <= MaxKeptResults) {
        if (readPlainResults(context, first, count, results)) {
            lua_pop(state, count);
            return true;
        }
    } else {
        bool plain = true;
        for (int index = first; plain && index < first + count; ++index)
            plain = readsWithoutAllocating(state, index);
        if (plain) {
            results->reserve(count);
            for (int index = first; index < first + count; ++index)
                results->append(valueFromStack(context, index));
            lua_pop(state, count);
            return true;
        }
    }
    const bool read = runProtected(stateOf(context), [&](lua_State *) {
        results->clear();
        results->reserve(count);
        for (int index = 1; index <= count; ++index)
            results->append(valueFromStack(context, index));
    }, count);
    if (read)
        return true;
    // Some of the results are no result: the call counts as failed.
    results->clear();
    LuaEnginePrivate::get(context->engine())->recordFailure(QLatin1String(MemoryMessage));
    return false;
}

// [-0, +0] Loads the reader's bytes as one chunk and runs it, in `environment` when that is valid.
// `mode` is lua_load's: null accepts precompiled chunks as well as text.
static QList<LuaValue> evaluateChunk(LuaEnginePrivate *d, ChunkReaderState *reader, const QByteArray &name,
                                     const char *mode, const LuaValue &environment)
{
    ActiveCall active(d);
    d->clearExceptions();
    QList<LuaValue> results;
    lua_State *state = d->currentState();
    if (!state) {
        // The engine has no Lua state: making it ran out of memory.
        d->recordFailure(QLatin1String(MemoryMessage));
        return results;
    }
    const auto env = LuaValuePrivate::get(environment);
    if (env->m_kind != LuaValuePrivate::Invalid
        && (env->m_kind != LuaValuePrivate::Referenced || env->liveEngine() != d)) {
        d->recordFailure(QLatin1String(EnvironmentMessage));
        return results;
    }
    RunScope run(&d->m_limits, state);
    LuaContext *context = d->currentContext();
    // The chunk runs outside any frame of ours, so that its backtrace ends with its own levels;
    // loading and the handler's protected call cannot raise, reading the values can.
    StackGuard guard(state);
    const int base = lua_gettop(state);
    const int status = lua_load(state, readChunk, reader, name.constData(), mode);
    // A file not read to its end is no chunk, whatever Lua made of its start.
    if (!reader->error.isEmpty()) {
        d->recordFailure(reader->error);
        lua_settop(state, base);
        return results;
    }
    if (status != LUA_OK) {
        recordErrorValueAt(d, context, -1);
        lua_settop(state, base);
        return results;
    }
    if (env->m_kind == LuaValuePrivate::Referenced) {
        // A referenced value is fetched from the value table, which allocates nothing; a text
        // chunk's first and only upvalue is its _ENV.
        if (!lua_checkstack(state, 3)) {
            d->recordFailure(QLatin1String(StackOverflowMessage));
            lua_settop(state, base);
            return results;
        }
        env->push(context);
        if (!lua_setupvalue(state, -2, 1))
            lua_pop(state, 1);
    }
    if (d->protectedCall(context, 0))
        readResults(context, lua_gettop(state) - base, &results);
    lua_settop(state, base);
    if (d->m_limits.m_runDepth == 1 && !d->m_salvagedRecords.isEmpty())
        releaseSalvagedRecords(d);
    return results;
}

} // namespace MirtalunePrivate

QList<LuaValue> LuaEngine::evaluate(const QString &script, const QString &chunkName)
{
    ChunkReaderState reader;
    reader.source = script.toUtf8();
    return evaluateChunk(d, &reader, chunkName.toUtf8(), nullptr, LuaValue());
}

// Sandboxes are for scripts that are not trusted: text only, since Lua 5.2 does not verify
// precompiled chunks.
QList<LuaValue> LuaEngine::evaluate(const QString &script, const QString &chunkName, const LuaValue &environment)
{
    ChunkReaderState reader;
    reader.source = script.toUtf8();
    return evaluateChunk(d, &reader, chunkName.toUtf8(), "t", environment);
}

QList<LuaValue> LuaEngine::evaluateSource(const QByteArray &source, const QString &chunkName,
                                          const LuaValue &environment)
{
    ChunkReaderState reader;
    reader.source = source;
    return evaluateChunk(d, &reader, chunkName.toUtf8(), "t", environment);
}

QList<LuaValue> LuaEngine::evaluateFile(const QString &fileName, const LuaValue &environment)
{
    QFile file;
    ChunkReaderState reader;
    reader.interrupted = d->m_limits.m_interrupted.get();
    if (!readScriptFile(fileName, &file, &reader)) {
        ActiveCall active(d);
        d->clearExceptions();
        d->recordFailure(reader.error);
        return QList<LuaValue>();
    }
    return evaluateChunk(d, &reader, '@' + fileName.toUtf8(), "t", environment);
}
