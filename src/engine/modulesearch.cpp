#include "modulesearch_p.h"
#include "chunkreader_p.h"
#include "hostservices_p.h"
#include "luaengine_p.h"
#include "protectedrun_p.h"
#include "stackguard_p.h"

#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>

using namespace MirtalunePrivate;

namespace MirtalunePrivate {

bool readScriptFile(const QString &fileName, QFile *file, ChunkReaderState *reader, bool *opened)
{
    file->setFileName(fileName);
    const bool folder = QFileInfo(fileName).isDir();
    const bool readable = !folder && file->open(QIODevice::ReadOnly);
    if (opened)
        *opened = readable;
    // A folder opens on some systems and then fails to read, as Lua's loadfile reports it.
    if (folder) {
        reader->error = QStringLiteral("cannot read %1: Is a directory").arg(fileName);
        return false;
    }
    if (!readable) {
        reader->error = QStringLiteral("cannot open %1: %2").arg(fileName, file->errorString());
        return false;
    }
    reader->file = file;
    reader->fileName = fileName;
    // A pipe may hand the mark over in more than one block.
    QByteArray head;
    while (head.size() < 3 && reader->file) {
        if (!readNextBlock(reader))
            return false;
        head += reader->source;
    }
    reader->source = head;
    reader->position = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    if (reader->position < reader->source.size() && reader->source.at(reader->position) == '#') {
        for (;;) {
            const int end = reader->source.indexOf('\n', reader->position);
            if (end >= 0) {
                reader->position = end;
                break;
            }
            if (!reader->file) {
                reader->position = reader->source.size();
                break;
            }
            if (!readNextBlock(reader))
                return false;
        }
    }
    return true;
}

// [-0, +1 or +2] Looks for the module on the host's paths: its loader and file name, or the
// list of files tried, in the words of Lua's own searchers.
static int searchPaths(lua_State *state, const char *name)
{
    // No file system opens a path this long. Saying so before building a candidate for each
    // pattern keeps a script's long name from costing the host copies of it past the memory cap.
    static const size_t LongestName = 4096;
    if (qstrlen(name) > LongestName) {
        lua_pushfstring(state, "\n\tno file for a name longer than %d bytes", int(LongestName));
        return 1;
    }
    HostServices *services = HostServices::of(state);
    const QStringList patterns = services ? services->m_searchPaths : QStringList();
    const QString file = QString::fromUtf8(name).replace(QLatin1Char('.'), QLatin1Char('/'));
    QByteArray tried;
    for (QString candidate : patterns) {
        candidate.replace(QLatin1Char('?'), file);
        bool opened = false;
        QFile script;
        ChunkReaderState reader;
        reader.interrupted = engineOf(state)->m_limits.m_interrupted.get();
        if (!readScriptFile(candidate, &script, &reader, &opened) && !opened) {
            tried += "\n\tno file '" + candidate.toUtf8() + '\'';
            continue;
        }
        const QByteArray chunkName = '@' + candidate.toUtf8();
        // Text only, as for every file the engine loads.
        int status = reader.error.isEmpty() ? lua_load(state, readChunk, &reader, chunkName.constData(), "t")
                                            : LUA_ERRFILE;
        // A file not read to its end is no chunk, whatever Lua made of its start.
        if (status != LUA_ERRFILE && !reader.error.isEmpty()) {
            lua_pop(state, 1);
            status = LUA_ERRFILE;
        }
        if (status != LUA_OK) {
            if (status == LUA_ERRFILE)
                lua_pushstring(state, reader.error.toUtf8().constData());
            return luaL_error(state, "error loading module '%s' from file '%s':\n\t%s", name,
                              candidate.toUtf8().constData(), lua_tostring(state, -1));
        }
        lua_pushstring(state, candidate.toUtf8().constData());
        return 2;
    }
    lua_pushlstring(state, tried.constData(), size_t(tried.size()));
    return 1;
}

// [-1, +(1|2)] A searcher of package.searchers. Raises for a name that is no string and for a file
// that does not load.
static int hostPathSearcher(lua_State *state)
{
    return searchPaths(state, luaL_checkstring(state, 1));
}

// [-2, +1] Calls the loader and file name at the top with the module name at `nameIndex`, as
// Lua's require does. Raises what the loader raises.
static void runLoader(lua_State *state, int nameIndex)
{
    lua_pushvalue(state, nameIndex);
    lua_insert(state, -2);
    lua_call(state, 2, 1);
}

// [-1, +1] Records the module at the top under `name` in the loaded table at `loaded` and pushes
// what require answers: the module, or true for a module that gave nothing. May raise out of
// memory.
static void recordModule(lua_State *state, const char *name, int loaded)
{
    if (lua_isnil(state, -1))
        lua_pop(state, 1);
    else
        lua_setfield(state, loaded, name);
    lua_getfield(state, loaded, name);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_pushboolean(state, 1);
        lua_pushvalue(state, -1);
        lua_setfield(state, loaded, name);
    }
}

// [-0, +0] Whether `name` is one under which the base library registers the globals: "_G"
// through luaL_openlibs, "" when opened on its own. Never raises.
static bool isGlobalsName(const char *name)
{
    return !*name || qstrcmp(name, "_G") == 0;
}

// [-1, +1] require for an engine without the package library: the host's paths are its only
// searcher, and it shares the loaded table with the libraries that were opened. The globals are
// no module: their names are searched as any other and never answered from that table, nor
// recorded in it. Raises for a module not found and whatever its loader raises.
static int hostRequire(lua_State *state)
{
    const char *name = luaL_checkstring(state, 1);
    lua_settop(state, 1);
    luaL_getsubtable(state, LUA_REGISTRYINDEX, "_LOADED"); // 2
    const bool globalsName = isGlobalsName(name);
    if (!globalsName) {
        lua_getfield(state, 2, name);
        if (lua_toboolean(state, -1))
            return 1;
        lua_pop(state, 1);
    }
    if (searchPaths(state, name) == 1)
        return luaL_error(state, "module '%s' not found:%s", name, lua_tostring(state, -1));
    runLoader(state, 1);
    if (!globalsName)
        recordModule(state, name, 2);
    return 1;
}

// [-1, +1] The require of an environment (upvalue 2), with its own table of loaded modules
// (upvalue 3): it answers from that table, else searches the host's paths and runs the module it
// finds in the environment, so each environment has its own instance of every module. Raises
// for a module not found and whatever its loader raises.
static int environmentRequire(lua_State *state)
{
    const char *name = luaL_checkstring(state, 1);
    lua_settop(state, 1);
    lua_getfield(state, lua_upvalueindex(3), name);
    if (lua_toboolean(state, -1))
        return 1;
    lua_pop(state, 1);
    if (searchPaths(state, name) == 1)
        return luaL_error(state, "module '%s' not found:%s", name, lua_tostring(state, -1));
    // A text chunk's first and only upvalue is its _ENV.
    lua_pushvalue(state, lua_upvalueindex(2));
    if (!lua_setupvalue(state, -3, 1))
        lua_pop(state, 1);
    runLoader(state, 1);
    recordModule(state, name, lua_upvalueindex(3));
    return 1;
}

void pushEnvironmentRequire(lua_State *state, LuaEngine *engine, int environment, int loaded)
{
    environment = lua_absindex(state, environment);
    loaded = lua_absindex(state, loaded);
    lua_pushlightuserdata(state, engine);
    lua_pushvalue(state, environment);
    lua_pushvalue(state, loaded);
    lua_pushcclosure(state, environmentRequire, 3);
}

// [-0, +0] Puts the searcher of the host's paths into package.searchers, right after the preload
// searcher, or offers a require of its own when the package library is not open. May raise
// out of memory.
static void installModuleSearcher(lua_State *state, LuaEngine *engine)
{
    StackGuard guard(state);
    const int top = lua_gettop(state);
    luaL_getsubtable(state, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(state, -1, "package");
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, "searchers");
        if (!lua_istable(state, -1)) {
            lua_settop(state, top);
            return;
        }
        // After the preload searcher, so that the host's modules come before package.path
        // (which starts with the working directory) and before native modules.
        const int count = int(lua_rawlen(state, -1));
        for (int index = count; index >= 2; --index) {
            lua_rawgeti(state, -1, index);
            lua_rawseti(state, -2, index + 1);
        }
        lua_pushlightuserdata(state, engine);
        lua_pushcclosure(state, hostPathSearcher, 1);
        lua_rawseti(state, -2, qMin(count + 1, 2));
        lua_settop(state, top);
        return;
    }
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(state, "require");
    lua_rawget(state, -2);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_pushliteral(state, "require");
        lua_pushlightuserdata(state, engine);
        lua_pushcclosure(state, hostRequire, 1);
        lua_rawset(state, -3);
    }
    lua_settop(state, top);
}

} // namespace MirtalunePrivate

// [-0, +0] on the current stack.
void LuaEngine::setModuleSearchPaths(const QStringList &patterns)
{
    HostServices *services = HostServices::ensure(d);
    if (!services)
        return;
    services->m_searchPaths = patterns;
    if (!services->m_modulesInstalled) {
        services->m_modulesInstalled = runProtected(d->currentState(), [this](lua_State *state) {
            installModuleSearcher(state, this);
        });
    }
}

// [-0, +0] Never raises.
QStringList LuaEngine::moduleSearchPaths() const
{
    lua_State *state = d->currentState();
    HostServices *services = state ? HostServices::of(state) : nullptr;
    return services ? services->m_searchPaths : QStringList();
}
