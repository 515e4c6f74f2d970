#include "luacontext_p.h"
#include "luaengine_p.h"
#include "../value/luavalue_p.h"

#include <memory>

namespace MirtalunePrivate {

// A runaway recursion leaves some 200,000 levels, and lua_getstack walks from the top to the
// level asked for: listing all would cost the square of the depth. Longer stacks keep their
// innermost and outermost levels and one entry for the levels in between.
static const int InnermostLevels = 100;
static const int OutermostLevels = 20;
// A level of a backtrace costs the engine about what a hundred VM instructions cost; counted
// so, a script that fails deep and often cannot outrun its instruction budget.
static const int InstructionsPerLevel = 100;

// [-0, +0] The deepest level of the call stack, found by doubling and then halving the step.
static int stackDepth(lua_State *state)
{
    lua_Debug ar;
    int known = 0; // a level that exists (0 is the handler itself)
    int step = 1;
    while (lua_getstack(state, known + step, &ar)) {
        known += step;
        step *= 2;
    }
    // The deepest level lies in [known, known + step).
    int low = known, high = known + step;
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        if (lua_getstack(state, middle, &ar))
            low = middle;
        else
            high = middle;
    }
    return low;
}

// [-0, +0] The backtrace line of the level that `ar` names.
static QString backtraceEntry(lua_State *state, lua_Debug *ar)
{
    lua_getinfo(state, "Snltu", ar);
    const QString name = ar->name ? QString::fromUtf8(ar->name) : QStringLiteral("<unnamed>");
    QString source = ar->source ? QString::fromUtf8(ar->source) : QStringLiteral("<unnamed>");
    QString lineText = QString::number(ar->currentline);
    if (source == QLatin1String("=[C]")) {
        source = QStringLiteral("<native>");
        lineText.clear();
    }
    if (source.size() > 2 && source.startsWith(QLatin1Char('[')) && source.endsWith(QLatin1Char(']')))
        source = source.mid(1, source.size() - 2);
    QString entry = name + QLatin1String(" at ") + source;
    if (!lineText.isEmpty())
        entry += QLatin1Char(':') + lineText;
    return entry + QLatin1Char('.');
}

int backtraceHandler(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    d->m_handlerRan = false;
    QStringList backtrace;
    int line = 0;
    lua_Debug ar;
    const int depth = stackDepth(state);
    const bool elide = depth > InnermostLevels + OutermostLevels;
    for (int level = 1; level <= depth; ++level) {
        if (elide && level == InnermostLevels + 1) {
            const int omitted = depth - InnermostLevels - OutermostLevels;
            backtrace.append(QStringLiteral("... %1 levels omitted ...").arg(omitted));
            level = depth - OutermostLevels;
            continue;
        }
        if (!lua_getstack(state, level, &ar))
            break;
        backtrace.append(backtraceEntry(state, &ar));
        if (level == 1)
            line = ar.currentline;
    }

    d->m_limits.charge(qint64(backtrace.size()) * InstructionsPerLevel);

    std::unique_ptr<LuaContext> context(createContext(d->q_ptr, state));
    d->m_pendingException = valueFromStack(context.get(), 1);
    d->m_pendingBacktrace = backtrace;
    d->m_pendingLineNumber = line;
    d->m_handlerRan = true;
    // Lua runs the current handler for errors that a script itself catches (an error in a
    // reader given to load), so the handler must hand the value back unchanged.
    lua_settop(state, 1);
    return 1;
}

} // namespace MirtalunePrivate
