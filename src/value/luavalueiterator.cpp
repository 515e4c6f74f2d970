/*
 * Walks a Lua table by lua_next(), holding the current entry and the one after it. Construction
 * and assignment read the first entry ahead; next() makes that entry current and reads another. So
 * key() and value() stay invalid until next() returns true, and turn invalid again once it returns
 * false.
 */
#include "luavalueiterator_p.h"
#include "luavalue_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"

using namespace MirtalunePrivate;

void LuaValueIteratorPrivate::fetchNext()
{
    const auto table = LuaValuePrivate::get(m_table);
    LuaEnginePrivate *engine = table->m_kind == LuaValuePrivate::Referenced ? table->liveEngine() : nullptr;
    const LuaValue previous = m_nextKey;
    const bool first = !previous.isValid();
    // Cleared before any return, so a non-table, a lost engine or a raised error reads as the end.
    m_nextKey = LuaValue();
    m_nextValue = LuaValue();
    // A null key would be pushed as nil, which starts lua_next() over.
    if (!engine || (!first && previous.isNull()))
        return;
    // The key goes back as the very value it was read as: strings keep their bytes, numbers
    // their value, tables their identity. A key removed meanwhile makes next() raise.
    runProtected(engine->currentState(), [&](lua_State *state) {
        m_nextKey = LuaValue();
        m_nextValue = LuaValue();
        LuaContext *context = engine->currentContext();
        table->push(context);
        if (lua_type(state, -1) != LUA_TTABLE)
            return;
        if (first)
            lua_pushnil(state);
        else
            LuaValuePrivate::get(previous)->push(context);
        if (!lua_next(state, -2))
            return;
        m_nextKey = valueFromStack(context, -2);
        m_nextValue = valueFromStack(context, -1);
    });
}

LuaValueIterator::LuaValueIterator(const LuaValue &table)
    : d(new LuaValueIteratorPrivate)
{
    d->m_table = table;
    d->fetchNext();
}

LuaValueIterator::~LuaValueIterator()
{
    delete d;
}

bool LuaValueIterator::hasNext() const
{
    return d->m_nextKey.isValid();
}

bool LuaValueIterator::next()
{
    d->m_key = d->m_nextKey;
    d->m_value = d->m_nextValue;
    // Stops here because fetchNext() takes an invalid key for the start and would begin the table
    // again.
    if (!d->m_key.isValid())
        return false;
    d->fetchNext();
    return true;
}

LuaValue LuaValueIterator::key() const
{
    return d->m_key;
}

QString LuaValueIterator::name() const
{
    return d->m_key.toString();
}

LuaValue LuaValueIterator::value() const
{
    return d->m_value;
}

LuaValueIterator &LuaValueIterator::operator=(const LuaValue &table)
{
    d->m_table = table;
    d->m_key = LuaValue();
    d->m_value = LuaValue();
    // Must go before fetchNext(), or the old table's key would be looked up in the new one.
    d->m_nextKey = LuaValue();
    d->m_nextValue = LuaValue();
    d->fetchNext();
    return *this;
}
