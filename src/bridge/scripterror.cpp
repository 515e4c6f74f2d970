#include "scripterror_p.h"

namespace MirtalunePrivate {

// Out of line: every metamethod's ending shares it, and it runs only when a script errs.
int ScriptError::raise(lua_State *state) const
{
    Q_ASSERT(m_kind != None);
    if (m_kind == ValueOnTop)
        return lua_error(state);
    return luaL_error(state, m_format, m_numbers[0], m_numbers[1]);
}

} // namespace MirtalunePrivate
