#ifndef HOSTSERVICES_P_H
#define HOSTSERVICES_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"

#include <QtCore/qloggingcategory.h>
#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>

#include <lua.hpp>

class LuaEnginePrivate;

namespace MirtalunePrivate {

// The category of what scripts write to Qt's message log: print through the ready handler
// and the errors of signal handlers.
Q_DECLARE_LOGGING_CATEGORY(lcScript)

// What a host configured of print and require. A child of the engine, so that it outlives
// the Lua state, whose closures point at it; engines that never configure either have none.
class HostServices : public QObject
{
public:
    explicit HostServices(LuaEngine *engine) : QObject(engine) {}

    // [-0, +0] The services of the engine that `state` belongs to, or null when the host
    // configured none. Never raises.
    static HostServices *of(lua_State *state);
    // [-0, +0] Made on first use; null only when the engine has no state or no memory is left.
    static HostServices *ensure(LuaEnginePrivate *d);

    LuaEngine::PrintHandler m_printHandler;
    QStringList m_searchPaths;
    bool m_printInstalled = false;
    bool m_modulesInstalled = false;
};

// [-0, +0] Whether the engine opened the base library. May raise out of memory.
bool hasBaseLibrary(lua_State *state);

// [-0, +0] Replaces the base library's print with one that writes through the services; does
// nothing when the base library is not open. May raise out of memory.
void installPrint(lua_State *state);

// [-0, +0] Writes the error record of a signal handler that failed to the message log. Never
// raises.
void logHandlerError(LuaEnginePrivate *d);

// [-0, +0] The text of `value` for people: Lua's tostring, honouring __tostring, and for a table
// without one its fields as well. Never raises.
QString describeValue(LuaEnginePrivate *d, const LuaValue &value);

} // namespace MirtalunePrivate

#endif // HOSTSERVICES_P_H
