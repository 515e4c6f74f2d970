#ifndef LUACONTEXT_H
#define LUACONTEXT_H

#include "mirtalune_global.h"
#include "luavalue.h"

class LuaEngine;
class LuaContextPrivate;

// The Lua stack a call from a script runs on. A native function receives one and reads its
// arguments and data value through it; it is valid only until that function returns.
class MIRTALUNE_EXPORT LuaContext
{
public:
    LuaContext();
    ~LuaContext();

    LuaEngine *engine() const;
    LuaValue data() const;

    int argumentCount() const;
    LuaValue argument(int index) const;

    // Both record a value that is raised as a Lua error in the calling script once the
    // native function returns; the returned copy is only for convenience.
    LuaValue throwError(const QString &message);
    LuaValue throwValue(const LuaValue &value);

private:
    Q_DISABLE_COPY(LuaContext)
    Q_DECLARE_PRIVATE_D(d, LuaContext)
    LuaContextPrivate *d;
    friend class LuaContextPrivate;
};

#endif // LUACONTEXT_H
