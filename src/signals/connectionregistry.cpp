#include "connectionregistry_p.h"
#include "connectionwrapper_p.h"
#include "directconnection_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../value/luavalue_p.h"

#include <atomic>
#include <cmath>

namespace MirtalunePrivate {

quint64 nextConnectionSerial()
{
    static std::atomic<quint64> serial { 0 };
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool LuaIdentity::operator==(const LuaIdentity &other) const
{
    // A NaN receiver finds its own wrapper again; Lua's raw equality would never match it.
    const bool sameNumber = number == other.number || (std::isnan(number) && std::isnan(other.number));
    return type == other.type && object == other.object && sameNumber && bytes == other.bytes;
}

uint qHash(const LuaIdentity &identity, uint seed)
{
    if (identity.object)
        return ::qHash(identity.object, seed) ^ uint(identity.type);
    if (identity.type == LUA_TSTRING)
        return qHash(identity.bytes, seed);
    // All NaNs share one bucket, as they share one identity.
    return std::isnan(identity.number) ? seed ^ uint(identity.type) : ::qHash(identity.number, seed) ^ uint(identity.type);
}

LuaIdentity identityAt(lua_State *state, int index)
{
    LuaIdentity identity;
    identity.type = lua_type(state, index);
    switch (identity.type) {
    case LUA_TNUMBER:
        identity.number = lua_tonumber(state, index);
        break;
    case LUA_TBOOLEAN:
        identity.number = lua_toboolean(state, index);
        break;
    case LUA_TSTRING: {
        // The value is a string already: reading it converts nothing and allocates nothing.
        size_t length = 0;
        const char *bytes = lua_tolstring(state, index, &length);
        identity.bytes = QByteArray(bytes, int(length));
        break;
    }
    case LUA_TNIL:
    case LUA_TNONE:
        break;
    default:
        identity.object = lua_topointer(state, index);
        break;
    }
    return identity;
}

LuaIdentity identityOf(const LuaValue &value)
{
    LuaIdentity identity;
    const auto d = LuaValuePrivate::get(value);
    LuaEnginePrivate *engine = d->liveEngine();
    if (!engine)
        return identity;
    // Pushing a string allocates.
    runProtected(engine->currentState(), [&](lua_State *state) {
        d->push(engine->currentContext());
        identity = identityAt(state, -1);
    });
    return identity;
}

ConnectionRegistry::~ConnectionRegistry()
{
    // A wrapper's destructor leaves the registry; take the list first.
    const QList<LuaConnectionWrapper *> wrappers = m_wrappers.values();
    m_wrappers.clear();
    for (LuaConnectionWrapper *wrapper : wrappers)
        wrapper->m_registry = nullptr;
    qDeleteAll(wrappers);
    // A script's direct connections end with its engine: left without their guards, a loop
    // among them would recurse without bound.
    for (const QSharedPointer<DirectConnection> &connection : qAsConst(m_directConnections))
        connection->end();
}

LuaConnectionWrapper *ConnectionRegistry::createWrapper(const LuaIdentity &key, const LuaValue &receiver)
{
    auto *wrapper = new LuaConnectionWrapper(this, key, m_engine);
    wrapper->m_receiver = receiver;
    wrapper->m_receiverType = LuaValuePrivate::get(receiver)->referencedType();
    m_wrappers.insert(key, wrapper);
    return wrapper;
}

void ConnectionRegistry::removeWrapper(LuaConnectionWrapper *wrapper)
{
    // Once out, a wrapper waiting for its deletion may outlive the registry.
    const auto found = m_wrappers.find(wrapper->m_key);
    if (found != m_wrappers.end() && found.value() == wrapper)
        m_wrappers.erase(found);
    wrapper->m_registry = nullptr;
}

void ConnectionRegistry::disconnect(QObject *sender, int signalIndex, const LuaIdentity *receiver,
                                    const LuaIdentity *function)
{
    if (receiver) {
        if (LuaConnectionWrapper *wrapper = wrapperFor(*receiver))
            wrapper->disconnectSignal(sender, signalIndex, function);
        return;
    }
    // A wrapper left without connections leaves the registry here, and is deleted only later
    // from the event loop: walking a copy keeps the walk and every pointer valid.
    const QList<LuaConnectionWrapper *> wrappers = m_wrappers.values();
    for (LuaConnectionWrapper *wrapper : wrappers)
        wrapper->disconnectSignal(sender, signalIndex, function);
}

void ConnectionRegistry::addDirectConnection(const QSharedPointer<DirectConnection> &connection)
{
    if (m_directConnections.size() >= m_sweepAt) {
        for (auto it = m_directConnections.begin(); it != m_directConnections.end();) {
            if (it.value()->hasEnded())
                it = m_directConnections.erase(it);
            else
                ++it;
        }
        m_sweepAt = qMax(16, 2 * m_directConnections.size());
    }
    m_directConnections.insert(connection->m_sender, connection);
}

QList<QSharedPointer<DirectConnection>> ConnectionRegistry::directConnectionsOf(QObject *sender)
{
    QList<QSharedPointer<DirectConnection>> live;
    for (auto it = m_directConnections.find(sender); it != m_directConnections.end() && it.key() == sender;) {
        if (it.value()->hasEnded()) {
            it = m_directConnections.erase(it);
        } else {
            live.append(it.value());
            ++it;
        }
    }
    return live;
}

} // namespace MirtalunePrivate
