#ifndef USERDATARECORDBLOCKS_P_H
#define USERDATARECORDBLOCKS_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qglobal.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace MirtalunePrivate {

// The Lua blocks that hold records. Every method call makes a method object, whose block is
// added here and taken out again when Lua frees it, and every freed block of a record's size
// is looked up: an open-addressing table of addresses spares a heap node per record. Removing
// never allocates, since Lua's allocator removes from inside the collector.
class RecordBlockSet
{
public:
    RecordBlockSet() = default;
    ~RecordBlockSet() { std::free(m_slots); }

    // Throws std::bad_alloc when the table cannot grow.
    void insert(const void *block)
    {
        if (2 * (m_count + 1) > m_capacity)
            grow();
        place(m_slots, m_capacity, quintptr(block));
        ++m_count;
    }

    // Whether `block` was in the set; it is not afterwards.
    bool remove(const void *block)
    {
        if (!m_count)
            return false;
        const size_t mask = m_capacity - 1;
        size_t index = slotOf(quintptr(block), mask);
        while (m_slots[index] != quintptr(block)) {
            if (!m_slots[index])
                return false;
            index = (index + 1) & mask;
        }
        // Shift back the entries after it that probed past it, so that lookups need no
        // markers of removed entries.
        size_t hole = index;
        for (size_t next = (hole + 1) & mask; m_slots[next]; next = (next + 1) & mask) {
            const size_t home = slotOf(m_slots[next], mask);
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                m_slots[hole] = m_slots[next];
                hole = next;
            }
        }
        m_slots[hole] = 0;
        --m_count;
        return true;
    }

private:
    Q_DISABLE_COPY(RecordBlockSet)

    static size_t slotOf(quintptr block, size_t mask)
    {
        return size_t((block >> 4) * quintptr(0x9E3779B97F4A7C15ull) >> 20) & mask;
    }

    static void place(quintptr *table, size_t capacity, quintptr block)
    {
        const size_t mask = capacity - 1;
        size_t index = slotOf(block, mask);
        while (table[index])
            index = (index + 1) & mask;
        table[index] = block;
    }

    void grow()
    {
        const size_t capacity = m_capacity ? 2 * m_capacity : 64;
        auto *table = static_cast<quintptr *>(std::calloc(capacity, sizeof(quintptr)));
        if (!table)
            throw std::bad_alloc();
        for (size_t index = 0; index < m_capacity; ++index) {
            if (m_slots[index])
                place(table, capacity, m_slots[index]);
        }
        std::free(m_slots);
        m_slots = table;
        m_capacity = capacity;
    }

    quintptr *m_slots = nullptr;
    size_t m_capacity = 0;
    size_t m_count = 0;
};

} // namespace MirtalunePrivate

#endif // USERDATARECORDBLOCKS_P_H
