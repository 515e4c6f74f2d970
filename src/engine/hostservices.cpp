#include "hostservices_p.h"
#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "nativefunction_p.h"
#include "protectedrun_p.h"
#include "stackguard_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qvector.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

using namespace MirtalunePrivate;

namespace MirtalunePrivate {

Q_LOGGING_CATEGORY(lcScript, "mirtalune.script")

// Its address is the registry key of the services pointer: a light userdata key needs no
// string, so looking the services up never allocates.
static const char ServicesKey = 0;

HostServices *HostServices::of(lua_State *state)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, &ServicesKey);
    auto *services = static_cast<HostServices *>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return services;
}

HostServices *HostServices::ensure(LuaEnginePrivate *d)
{
    lua_State *state = d->currentState();
    if (!state)
        return nullptr;
    if (HostServices *services = of(state))
        return services;
    auto *services = new HostServices(d->q_ptr);
    const bool stored = runProtected(state, [services](lua_State *state) {
        lua_pushlightuserdata(state, services);
        lua_rawsetp(state, LUA_REGISTRYINDEX, &ServicesKey);
    });
    if (!stored) {
        delete services;
        return nullptr;
    }
    return services;
}

// Lua's own words for an allocation that fails.
static const char MemoryMessage[] = "not enough memory";

// A line reaches the handler as a QString, whose block holds under 2^31 bytes: under 2^30 UTF-16
// units, and no byte of UTF-8 makes more than one.
static const qint64 MaxHandlerLine = (qint64(1) << 30) - 1024;

// [-0, +1] The text of the value at `index` as tostring (on the stack at -1) gives it: a string
// left on the stack. Raises what tostring raises.
static const char *printedText(lua_State *state, int index, size_t *length)
{
    lua_pushvalue(state, -1);
    lua_pushvalue(state, index);
    lua_call(state, 1, 1);
    const char *text = lua_tolstring(state, -1, length);
    if (!text)
        luaL_error(state, "'tostring' must return a string to 'print'");
    return text;
}

// [-n, +0] Lua's print without a handler: each text is written as it comes, so that a line
// takes no memory of its own.
static int printToStandardOutput(lua_State *state)
{
    const int count = lua_gettop(state);
    lua_getglobal(state, "tostring");
    for (int index = 1; index <= count; ++index) {
        size_t length = 0;
        const char *text = printedText(state, index, &length);
        if (index > 1)
            std::fputc('\t', stdout);
        std::fwrite(text, 1, length, stdout);
        lua_pop(state, 1);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

// Whether the text was added to the line; false when the host has no memory for it.
static bool appendToLine(QByteArray *line, bool separated, const char *text, int length) noexcept
{
    try {
        if (separated)
            *line += '\t';
        line->append(text, length);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

static bool lineToText(const QByteArray &line, QString *text) noexcept
{
    try {
        *text = QString::fromUtf8(line);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// [-0, +1] Raises Lua's error for memory that cannot be had; pushing the message fails as Lua's
// own allocation would, with the same message.
static int raiseMemoryError(lua_State *state)
{
    lua_pushstring(state, MemoryMessage);
    return lua_error(state);
}

// [-n, +0] Lua's print, with its line going to the host's handler when there is one. Raises what
// tostring or the handler raise, and out of memory for a line that the memory cap leaves no room
// for or the host cannot hold.
static int scriptPrint(lua_State *state)
{
    HostServices *services = HostServices::of(state);
    // A copy: the handler may replace itself while it runs.
    const LuaEngine::PrintHandler handler = services ? services->m_printHandler : LuaEngine::PrintHandler();
    if (!handler)
        return printToStandardOutput(state);
    LuaEnginePrivate *d = engineOf(state);
    const ScriptLimits &limits = d->m_limits;
    const int count = lua_gettop(state);
    QByteArray line;
    lua_getglobal(state, "tostring");
    for (int index = 1; index <= count; ++index) {
        size_t length = 0;
        const char *text = printedText(state, index, &length);
        const qint64 size = qint64(line.size()) + (index > 1 ? 1 : 0) + qint64(length);
        if (size > MaxHandlerLine)
            return luaL_error(state, "line too long for 'print'");
        // What the host holds of the line counts as the script's memory: its bytes, and the
        // QString made of them, of two bytes for every byte at most.
        if (limits.m_memoryLimit > 0 && 3 * size > limits.m_memoryLimit - limits.m_memoryUsage)
            return raiseMemoryError(state);
        if (!appendToLine(&line, index > 1, text, int(length)))
            return raiseMemoryError(state);
        lua_pop(state, 1);
    }
    QString text;
    if (!lineToText(line, &text))
        return raiseMemoryError(state);
    line = QByteArray();
    QByteArray failure;
    {
        // The handler is host code that may call into the engine, on this thread's stack.
        ContextGuard guard(d, state);
        try {
            handler(text);
        } catch (const std::exception &exception) {
            failure = exception.what();
        } catch (...) {
            if (handlingLuaError())
                throw;
            failure = UnknownExceptionMessage;
        }
    }
    if (failure.isNull())
        return 0;
    lua_pushlstring(state, failure.constData(), size_t(failure.size()));
    failure.clear();
    return lua_error(state);
}

// [-0, +0] Whether the loaded table at -1 holds a module of that name. May raise out of memory.
static bool hasModule(lua_State *state, const char *name)
{
    lua_getfield(state, -1, name);
    const bool found = lua_istable(state, -1);
    lua_pop(state, 1);
    return found;
}

bool hasBaseLibrary(lua_State *state)
{
    StackGuard guard(state);
    luaL_getsubtable(state, LUA_REGISTRYINDEX, "_LOADED");
    // The base library registers as "_G" through luaL_openlibs and under the empty name when
    // opened on its own.
    const bool found = hasModule(state, "_G") || hasModule(state, "");
    lua_pop(state, 1);
    return found;
}

void installPrint(lua_State *state)
{
    if (!hasBaseLibrary(state))
        return;
    StackGuard guard(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(state, "print");
    lua_pushcfunction(state, scriptPrint);
    lua_rawset(state, -3);
    lua_pop(state, 1);
}

} // namespace MirtalunePrivate

// [-0, +0] on the current stack.
void LuaEngine::setPrintHandler(const PrintHandler &handler)
{
    HostServices *services = HostServices::ensure(d);
    if (!services)
        return;
    services->m_printHandler = handler;
    if (!services->m_printInstalled) {
        services->m_printInstalled = runProtected(d->currentState(), [](lua_State *state) {
            installPrint(state);
        });
    }
}

LuaEngine::PrintHandler LuaEngine::messageLogPrintHandler()
{
    return [](const QString &line) { qCInfo(lcScript).noquote() << line; };
}

namespace MirtalunePrivate {

// A field's key or value shows this many characters at most, and "..." when it has more: the
// text is there to recognise the value by, and a field's string may be gigabytes long.
static const int FieldTextLength = 200;

// The first FieldTextLength characters of the UTF-8 text of `length` bytes, up to its first
// NUL byte as with any text of a field, marked "..." when more follow.
static QString fieldText(const char *text, size_t length)
{
    // A character takes four bytes at most: those read tell whether more than the shown ones
    // follow.
    const size_t limit = qMin(length, size_t(4 * (FieldTextLength + 1)));
    const size_t read = qstrnlen(text, limit);
    QString result = QString::fromUtf8(text, int(read));
    if (result.size() <= FieldTextLength && (read == length || read < limit))
        return result;
    int shown = qMin(result.size(), FieldTextLength);
    if (result.at(shown - 1).isHighSurrogate())
        --shown;
    result.truncate(shown);
    return result + QLatin1String("...");
}

// [-0, +0] The string at `index` as a field shows it. Never raises.
static QString stringFieldAt(lua_State *state, int index)
{
    size_t length = 0;
    const char *text = lua_tolstring(state, index, &length);
    return fieldText(text, length);
}

// [-0, +0] The text of the value at `index`, as tostring gives it, a field's shortened as
// fieldText shortens it. Runs metamethods and may raise.
static QString tostringAt(lua_State *state, int index, bool field)
{
    size_t length = 0;
    const char *text = luaL_tolstring(state, index, &length);
    QString result = field ? fieldText(text, length) : QString::fromUtf8(text);
    lua_pop(state, 1);
    return result;
}

// [-0, +0] The text of the value at `index`, as tostring gives it, with the fields of a table
// that has no __tostring of its own. Runs metamethods and may raise.
static QString textAt(lua_State *state, int index)
{
    static const int ShownFields = 16;
    index = lua_absindex(state, index);
    luaL_checkstack(state, 6, nullptr);
    const QString text = tostringAt(state, index, false);
    if (!lua_istable(state, index))
        return text;
    if (luaL_getmetafield(state, index, "__tostring")) {
        lua_pop(state, 1);
        return text;
    }
    QStringList fields;
    bool more = false;
    lua_pushnil(state);
    while (lua_next(state, index)) {
        if (fields.size() == ShownFields) {
            more = true;
            lua_pop(state, 2);
            break;
        }
        const QString value = lua_type(state, -1) == LUA_TSTRING
            ? QLatin1Char('"') + stringFieldAt(state, -1) + QLatin1Char('"')
            : tostringAt(state, -1, true);
        lua_pop(state, 1);
        const QString key = lua_type(state, -1) == LUA_TSTRING
            ? stringFieldAt(state, -1)
            : QLatin1Char('[') + tostringAt(state, -1, true) + QLatin1Char(']');
        fields.append(key + QLatin1String(" = ") + value);
    }
    // Tables have no order of their own: sorted, the same table reads the same every time.
    std::sort(fields.begin(), fields.end());
    if (more)
        fields.append(QStringLiteral("..."));
    return text + QLatin1String(" {") + fields.join(QLatin1String(", ")) + QLatin1Char('}');
}

QString describeValue(LuaEnginePrivate *d, const LuaValue &value)
{
    const auto v = LuaValuePrivate::get(value);
    switch (v->m_kind) {
    case LuaValuePrivate::Invalid:
        return QString();
    case LuaValuePrivate::Null:
        return QStringLiteral("nil");
    case LuaValuePrivate::Variant:
        // Plain values are booleans, numbers and strings.
        if (v->m_variant && v->m_variant->userType() == QMetaType::Bool)
            return QString::fromLatin1(value.toBool() ? "true" : "false");
        return value.toString();
    case LuaValuePrivate::Referenced:
        break;
    }
    lua_State *state = d->currentState();
    if (!state || (v->m_kind == LuaValuePrivate::Referenced && v->liveEngine() != d))
        return QString();
    ActiveCall active(d);
    RunScope run(&d->m_limits, state);
    QString text;
    const char *typeName = nullptr;
    // A script's __tostring may fail, or run out of its budget: the value is then at least named.
    const bool described = runProtected(state, [&](lua_State *state) {
        v->push(d->currentContext());
        typeName = lua_typename(state, lua_type(state, -1));
        text = textAt(state, -1);
    });
    if (!described)
        return typeName ? QString::fromLatin1(typeName) : QString();
    return text;
}

} // namespace MirtalunePrivate

QString LuaEngine::describe(const LuaValue &value)
{
    return describeValue(d, value);
}

namespace MirtalunePrivate {

// The source and line of a backtrace entry ("name at source:line."), named as Lua names
// sources in messages: without the '@' of a file or the '=' of a literal name.
static QString entryPosition(const QString &entry)
{
    const int at = entry.indexOf(QLatin1String(" at "));
    if (at < 0 || !entry.endsWith(QLatin1Char('.')))
        return QString();
    QString position = entry.mid(at + 4, entry.size() - at - 5);
    const int colon = position.lastIndexOf(QLatin1Char(':'));
    bool numbered = false;
    if (colon < 0 || QStringView(position).mid(colon + 1).toInt(&numbered) <= 0 || !numbered)
        return QString();
    if (position.startsWith(QLatin1Char('@')) || position.startsWith(QLatin1Char('=')))
        position.remove(0, 1);
    return position;
}

void logHandlerError(LuaEnginePrivate *d)
{
    if (!lcScript().isWarningEnabled())
        return;
    const LuaValue error = d->m_exception;
    const QStringList backtrace = d->m_backtrace;
    QString position;
    for (const QString &entry : backtrace) {
        position = entryPosition(entry);
        if (!position.isEmpty())
            break;
    }
    QString text = describeValue(d, error);
    // Lua's own messages start with the position already; other error values get it added.
    if (!position.isEmpty() && !text.startsWith(position + QLatin1Char(':')))
        text = position + QLatin1String(": ") + text;
    qCWarning(lcScript).noquote() << "Error in signal handler:" << text;
}

} // namespace MirtalunePrivate
