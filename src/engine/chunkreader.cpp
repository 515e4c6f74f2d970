#include "chunkreader_p.h"

#include <QtCore/qiodevice.h>

namespace MirtalunePrivate {

// Lua's lexer copies only names, numbers and strings out of a block, so a block of this size is
// all the source that is held at a time.
static const int BlockSize = 64 * 1024;

// As the count hook words it for a running script.
static const char InterruptedMessage[] = "Interrupted.";

bool readNextBlock(ChunkReaderState *reader)
{
    Q_ASSERT(reader->file);
    reader->position = 0;
    if (reader->interrupted && reader->interrupted->load(std::memory_order_relaxed)) {
        reader->source.clear();
        reader->file = nullptr;
        reader->error = QLatin1String(InterruptedMessage);
        return false;
    }
    reader->source.resize(BlockSize);
    // A pipe may hand over less than asked for before its end; only 0 is the end.
    const qint64 count = reader->file->read(reader->source.data(), BlockSize);
    if (count < 0) {
        reader->source.clear();
        reader->error = QStringLiteral("cannot read %1: %2").arg(reader->fileName, reader->file->errorString());
        reader->file = nullptr;
        return false;
    }
    reader->source.resize(int(count));
    // Lua may ask again after the end, and a terminal would wait for more.
    if (count == 0)
        reader->file = nullptr;
    return true;
}

const char *readChunk(lua_State *, void *data, size_t *size)
{
    auto *reader = static_cast<ChunkReaderState *>(data);
    if (reader->position >= reader->source.size()
        && (!reader->file || !readNextBlock(reader))) {
        *size = 0;
        return nullptr;
    }
    *size = size_t(reader->source.size() - reader->position);
    const char *block = reader->source.constData() + reader->position;
    reader->position = reader->source.size();
    return block;
}

} // namespace MirtalunePrivate
