#ifndef LUAVALUEITERATOR_H
#define LUAVALUEITERATOR_H

#include "mirtalune_global.h"
#include "luavalue.h"

class LuaValueIteratorPrivate;

/*!
    \file luavalueiterator.h
    \brief The LuaValueIterator class.
*/

/*!
    \class LuaValueIterator
    \brief Walks the keys and values of a table, as QJSValueIterator walks an object's properties.

    The walk follows Lua's order (that of \c next()) and runs no metamethods. Keys come as the
    values they are: integer keys as numbers, table keys as tables. Changing the table while
    walking it ends the walk where Lua's \c next() would fail. A value that is no table, or
    whose engine is gone, gives an empty walk. Use an iterator on its engine's thread only.

    \code
    LuaValueIterator it(table);
    while (it.hasNext()) {
        it.next();
        qDebug() << it.key() << it.value();
    }
    \endcode
*/
class MIRTALUNE_EXPORT LuaValueIterator
{
public:
    //! Constructs an iterator over \a table, placed before its first entry.
    explicit LuaValueIterator(const LuaValue &table);
    //! Destroys the iterator; the table stays as it is.
    ~LuaValueIterator();

    //! Returns \c true if there is an entry after the current one.
    bool hasNext() const;
    /*!
        Advances to the next entry and returns \c true; past the last entry returns \c false,
        and key() and value() are then invalid.
    */
    bool next();
    //! Returns the key of the current entry; invalid before the first call to next().
    LuaValue key() const;
    //! Returns the current key's text, as LuaValue::toString() gives it.
    QString name() const;
    //! Returns the value of the current entry; invalid before the first call to next().
    LuaValue value() const;

    //! Starts again, before the first entry of \a table, and returns this iterator.
    LuaValueIterator &operator=(const LuaValue &table);

private:
    Q_DISABLE_COPY(LuaValueIterator)
    Q_DECLARE_PRIVATE_D(d, LuaValueIterator)
    LuaValueIteratorPrivate *d;
};

#endif // LUAVALUEITERATOR_H
