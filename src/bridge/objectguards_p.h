#ifndef OBJECTGUARDS_P_H
#define OBJECTGUARDS_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qhash.h>
#include <QtCore/qpointer.h>

namespace MirtalunePrivate {

// Guards for blocks that Lua frees without a finaliser, which therefore cannot own a QPointer:
// such a block keeps an object's address and the serial of its entry here, and reads the object
// back as null once it is destroyed, whatever object later lives at that address. One per engine.
class ObjectGuards
{
public:
    // The serial under which `object` is guarded, making its entry if it has none. Allocates;
    // throws std::bad_alloc when that fails.
    quint64 serialOf(QObject *object)
    {
        // Each method read asks for the object read before it.
        if (m_lastObject.data() == object && object)
            return m_lastObjectSerial;
        return guard(object);
    }
    // The object guarded under this address and serial, or null once it is gone.
    QObject *object(const QObject *address, quint64 serial) const
    {
        const auto entry = m_entries.constFind(address);
        return entry != m_entries.cend() && entry->serial == serial ? entry->object.data() : nullptr;
    }

private:
    struct Entry
    {
        QPointer<QObject> object;
        quint64 serial;
    };
    quint64 guard(QObject *object);

    QHash<const QObject *, Entry> m_entries;
    // The object last asked for, guarded, and its serial.
    QPointer<QObject> m_lastObject;
    quint64 m_lastObjectSerial = 0;
    quint64 m_lastSerial = 0;
    // Entries of destroyed objects are dropped when the table has grown to this size.
    int m_sweepAt = 64;
};

} // namespace MirtalunePrivate

#endif // OBJECTGUARDS_P_H
