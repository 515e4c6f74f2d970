#ifndef SMALLSTACK_P_H
#define SMALLSTACK_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qglobal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace MirtalunePrivate {

// A stack of plain values with room for `Prealloc` of them inline. Every crossing between Lua
// and the engine pushes and pops a few entries: both stay inline here, where Qt 5's
// QVarLengthArray reallocates out of line on every removal.
template <typename T, int Prealloc>
class SmallStack
{
    static_assert(std::is_trivially_copyable<T>::value && Prealloc > 0, "entries move as plain memory");

public:
    SmallStack() = default;
    ~SmallStack()
    {
        if (m_data != m_inline)
            std::free(m_data);
    }

    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const T &first() const { return m_data[0]; }
    const T &last() const { return m_data[m_size - 1]; }
    T &last() { return m_data[m_size - 1]; }
    const T &at(int index) const { return m_data[index]; }
    T &operator[](int index) { return m_data[index]; }
    const T *cbegin() const { return m_data; }
    const T *cend() const { return m_data + m_size; }

    // Throws std::bad_alloc when the stack cannot grow.
    void append(const T &value)
    {
        if (Q_UNLIKELY(m_size == m_capacity))
            grow();
        m_data[m_size++] = value;
    }
    // Throws std::bad_alloc when the stack cannot grow.
    void append(std::initializer_list<T> values)
    {
        while (Q_UNLIKELY(m_size + int(values.size()) > m_capacity))
            grow();
        for (const T &value : values)
            m_data[m_size++] = value;
    }
    void removeLast() { --m_size; }
    // Drops entries from the top; never grows.
    void shrink(int size) { m_size = size; }

private:
    Q_DISABLE_COPY(SmallStack)

    void grow()
    {
        const int capacity = 2 * m_capacity;
        auto *data = static_cast<T *>(std::malloc(size_t(capacity) * sizeof(T)));
        if (!data)
            throw std::bad_alloc();
        std::memcpy(static_cast<void *>(data), m_data, size_t(m_size) * sizeof(T));
        if (m_data != m_inline)
            std::free(m_data);
        m_data = data;
        m_capacity = capacity;
    }

    T *m_data = m_inline;
    int m_size = 0;
    int m_capacity = Prealloc;
    T m_inline[Prealloc];
};

} // namespace MirtalunePrivate

#endif // SMALLSTACK_P_H
