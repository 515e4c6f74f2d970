#ifndef CHUNKREADER_P_H
#define CHUNKREADER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

#include <lua.hpp>

#include <atomic>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace MirtalunePrivate {

struct ChunkReaderState
{
    // The whole source, or the block of `file` read last.
    QByteArray source;
    int position = 0;
    // A file that the source goes on in once `source` is spent, read block by block, so that
    // it is never held whole (Qt 5 cannot hold 2 GB in one QByteArray) and a pipe needs no end
    // before Lua starts on it.
    QIODevice *file = nullptr;
    QString fileName;
    // The engine's interruption flag, checked before each block of `file`: a pipe may never end,
    // and Lua's lexer passes blanks and comments without allocating.
    const std::atomic<bool> *interrupted = nullptr;
    // Why `file` could not be read to its end. Whatever lua_load made of it is then no chunk.
    QString error;
};

// A lua_Reader that hands over the rest of `source`, then the blocks of `file`, if any, until
// the file ends or fails (which sets `error`).
const char *readChunk(lua_State *state, void *data, size_t *size);

// Replaces `source` with the next block of `file`, empty at its end, and starts `position` over.
// False, with `error` set, when the file fails to read or the engine is interrupted. At the end
// and on failure `file` is dropped, so that nothing reads it again.
bool readNextBlock(ChunkReaderState *reader);

} // namespace MirtalunePrivate

#endif // CHUNKREADER_P_H
