/*
 * Hands lua_load the bytes from the position on, uncopied.
 */
#include "chunkreader_p.h"

namespace MirtalunePrivate {

const char *readChunk(lua_State *, void *data, size_t *size)
{
    auto *reader = static_cast<ChunkReaderState *>(data);
    *size = size_t(reader->source.size() - reader->position);
    const char *block = reader->source.constData() + reader->position;
    // The next call then yields size 0, which ends the chunk.
    reader->position = reader->source.size();
    return block;
}

} // namespace MirtalunePrivate
