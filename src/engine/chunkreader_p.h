#ifndef CHUNKREADER_P_H
#define CHUNKREADER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qbytearray.h>

#include <lua.hpp>

namespace MirtalunePrivate {

struct ChunkReaderState
{
    QByteArray source;
    int position = 0;
};

// A lua_Reader that hands over the whole source in one block, then nothing.
const char *readChunk(lua_State *state, void *data, size_t *size);

} // namespace MirtalunePrivate

#endif // CHUNKREADER_P_H
