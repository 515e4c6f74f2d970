#include "connectionwrapper_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qhash.h>

typedef QHash<LuaValue, LuaConnectionWrapper *> WrapperRegistry;

static WrapperRegistry &registry()
{
    static WrapperRegistry wrappers;
    return wrappers;
}

bool operator==(const LuaValue &a, const LuaValue &b)
{
    return a.equals(b);
}

uint qHash(const LuaValue &value)
{
    const LuaValuePrivate *d = LuaValuePrivate::get(value);
    // Variants compare through Qt's conversions, in either direction: true equals 1 and "yes",
    // a QPoint equals a QPointF. No hash of the content or type follows that, so they share
    // one bucket; scripts seldom key connections by plain values.
    if (d->m_kind == LuaValuePrivate::Variant)
        return uint(LuaValuePrivate::Variant);
    LuaEnginePrivate *engine = d->liveEngine();
    if (d->m_kind != LuaValuePrivate::Referenced || !engine)
        return 0;
    uint hash = 0;
    runProtected(engine->currentState(), [&](lua_State *state) {
        LuaContext *context = engine->currentContext();
        d->push(context);
        // __eq could make other objects equal to this one, and __tostring could vary: such
        // objects hash by their type alone, all others by their identity as Lua prints it.
        if (luaL_getmetafield(state, -1, "__eq") || luaL_getmetafield(state, -1, "__tostring")) {
            hash = qHash(QString::fromUtf8(luaL_typename(state, -2)), 0);
            return;
        }
        hash = qHash(QString::fromUtf8(luaL_tolstring(state, -1, nullptr)), 0);
    });
    return hash;
}

LuaConnectionWrapper *wrapperFor(const LuaValue &receiver, bool lookupOnly)
{
    WrapperRegistry &wrappers = registry();
    const auto found = wrappers.constFind(receiver);
    if (found != wrappers.constEnd())
        return found.value();
    if (lookupOnly)
        return nullptr;
    auto *wrapper = new LuaConnectionWrapper(receiver.engine());
    wrapper->m_receiver = receiver;
    wrappers.insert(receiver, wrapper);
    return wrapper;
}

void disconnectLuaConnections(QObject *sender, int signalIndex, const LuaValue &receiver,
                              const LuaValue &function)
{
    if (receiver.isValid()) {
        if (LuaConnectionWrapper *wrapper = wrapperFor(receiver, true))
            wrapper->disconnectSignal(sender, signalIndex, function);
        return;
    }
    // A wrapper left without connections leaves the registry here, but it is deleted only later
    // from the event loop: walking a copy keeps every pointer valid.
    const QList<LuaConnectionWrapper *> wrappers = registry().values();
    for (LuaConnectionWrapper *wrapper : wrappers)
        wrapper->disconnectSignal(sender, signalIndex, function);
}

void removeFromRegistry(LuaConnectionWrapper *wrapper)
{
    WrapperRegistry &wrappers = registry();
    for (auto it = wrappers.begin(); it != wrappers.end();) {
        if (it.value() == wrapper)
            it = wrappers.erase(it);
        else
            ++it;
    }
}
