#ifndef SCRIPTERROR_P_H
#define SCRIPTERROR_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qglobal.h>

#include <lua.hpp>

namespace MirtalunePrivate {

// What the bridge's helpers (member lookup, method resolution and invocation, property reads and
// writes) report to the metamethod that called them: no error, a message, or a value that the
// helper left on top of the stack. The metamethod raises it in one place, once its guards and
// host objects are gone: the C++ build of Lua throws from lua_error, and their destructors
// would otherwise run while the error unwinds.
class ScriptError
{
public:
    constexpr ScriptError() = default;

    // Raised as luaL_error raises `format`: after the script's position, each %d taking one of
    // the numbers in turn.
    static constexpr ScriptError message(const char *format, int first = 0, int second = 0)
    {
        return ScriptError(Message, format, first, second);
    }
    // Raised as it is, without a position: what native code threw, or a message that scripts
    // see bare.
    static constexpr ScriptError valueOnTop() { return ScriptError(ValueOnTop, nullptr, 0, 0); }

    constexpr explicit operator bool() const { return m_kind != None; }
    constexpr bool isValueOnTop() const { return m_kind == ValueOnTop; }

    // [-(0|1), +0] Raises the error, which must be one, and never returns: the int lets a C
    // function end with `return error.raise(state);`, as it would with lua_error.
    Q_DECL_COLD_FUNCTION int raise(lua_State *state) const;

private:
    enum Kind : quint8 { None, Message, ValueOnTop };

    constexpr ScriptError(Kind kind, const char *format, int first, int second)
        : m_format(format), m_numbers{ first, second }, m_kind(kind)
    {
    }

    const char *m_format = nullptr;
    int m_numbers[2] = {};
    Kind m_kind = None;
};

} // namespace MirtalunePrivate

#endif // SCRIPTERROR_P_H
