#include "objectguards_p.h"

#include <algorithm>

namespace MirtalunePrivate {

quint64 ObjectGuards::guard(QObject *object)
{
    auto entry = m_entries.find(object);
    if (entry != m_entries.end()) {
        // A destroyed object's entry, found for a new object at its address, starts afresh.
        if (entry->object != object)
            *entry = Entry{ object, ++m_lastSerial };
    } else {
        if (m_entries.size() >= m_sweepAt) {
            for (auto it = m_entries.begin(); it != m_entries.end();)
                it = it->object ? std::next(it) : m_entries.erase(it);
            m_sweepAt = std::max(64, 2 * int(m_entries.size()));
        }
        entry = m_entries.insert(object, Entry{ object, ++m_lastSerial });
    }
    // Only the entry's own guard is kept: the entry of a live object stays as it is.
    m_lastObject = entry->object;
    m_lastObjectSerial = entry->serial;
    return m_lastObjectSerial;
}

} // namespace MirtalunePrivate
