#ifndef MODULESEARCH_P_H
#define MODULESEARCH_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qstring.h>

#include <lua.hpp>

class LuaEngine;
QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

namespace MirtalunePrivate {

struct ChunkReaderState;

// Opens a script file, from disk or from Qt's resources, in `file`, and makes `reader` read it
// block by block as Lua source (through readChunk): past a byte-order mark and a first line
// that starts with '#', whose line break stays so that line numbers are those of the file (as
// Lua's loadfile reads files). The caller sets the reader's interruption flag first. On failure
// the reader's `error` tells why, and `opened` whether the file exists as a readable file at
// all. A read that fails later sets `error` as well. Touches no Lua state.
bool readScriptFile(const QString &fileName, QFile *file, ChunkReaderState *reader, bool *opened = nullptr);

// [-0, +1] Pushes the require of the environment at `environment`, whose loaded modules are the
// table at `loaded`: it searches the host's paths only, as they are when it is called, and runs
// each module it finds in that environment. May raise out of memory.
void pushEnvironmentRequire(lua_State *state, LuaEngine *engine, int environment, int loaded);

} // namespace MirtalunePrivate

#endif // MODULESEARCH_P_H
