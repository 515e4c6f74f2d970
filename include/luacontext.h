#ifndef LUACONTEXT_H
#define LUACONTEXT_H

#include "mirtalune_global.h"
#include "luavalue.h"

class LuaEngine;
class LuaContextPrivate;

/*!
    \file luacontext.h
    \brief The LuaContext class.
*/

/*!
    \class LuaContext
    \brief The Lua stack that a call from a script runs on.

    A native function (see LuaEngine::newFunction()) receives a context and reads its
    arguments and its data value through it. The engine owns the context, which is valid only
    until the native function returns: keep no pointer to it. Use it on the engine's thread only.

    \code
    static LuaValue clamp(LuaContext *context, LuaEngine *)
    {
        if (context->argumentCount() < 1)
            return context->throwError(QStringLiteral("clamp needs a number"));
        const double limit = context->data().toDouble();
        return LuaValue(qMin(context->argument(0).toDouble(), limit));
    }

    engine.globalTable().setProperty("clamp", engine.newFunction(clamp, LuaValue(100)));
    \endcode
*/
class MIRTALUNE_EXPORT LuaContext
{
public:
    //! Constructs a context that belongs to no engine and has no arguments; engines make their own.
    LuaContext();
    //! Destroys the context.
    ~LuaContext();

    //! Returns the engine whose script made the call, or \c nullptr for a context of no engine.
    LuaEngine *engine() const;
    //! Returns the data value the native function was made with; invalid if it was made without one.
    LuaValue data() const;

    //! Returns the number of arguments the script passed (0 outside a native call).
    int argumentCount() const;
    /*!
        Returns the argument at \a index, from 0 to argumentCount() - 1, converted as Lua values
        reach the host. An index outside that range gives an invalid value; so does an argument
        that cannot be read for lack of memory.
    */
    LuaValue argument(int index) const;

    /*!
        Records \a message as the error to raise in the calling script once the native function
        returns; \c pcall in the script sees exactly this string. Returns the recorded value, so
        that a native function can end with <tt>return context->throwError(...)</tt>: the
        function's result is then ignored. A later call replaces the recorded error.
    */
    LuaValue throwError(const QString &message);
    /*!
        Records \a value, which may be a table of the engine, as the error to raise in the
        calling script once the native function returns, unchanged; an invalid \a value raises
        nothing. Returns \a value.
        \sa throwError()
    */
    LuaValue throwValue(const LuaValue &value);

private:
    Q_DISABLE_COPY(LuaContext)
    Q_DECLARE_PRIVATE_D(d, LuaContext)
    LuaContextPrivate *d;
    friend class LuaContextPrivate;
};

#endif // LUACONTEXT_H
