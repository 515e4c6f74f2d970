#ifndef LUAVALUEITERATOR_H
#define LUAVALUEITERATOR_H

#include "mirtalune_global.h"
#include "luavalue.h"

class LuaValueIteratorPrivate;

// Walks the keys and values of a table, as QJSValueIterator walks an object's properties, in
// Lua's order (that of next()), without metamethods. Keys come as the values they are: integer
// keys as numbers, table keys as tables. Changing the table while walking it ends the walk where
// Lua's next() would fail.
//
//     LuaValueIterator it(table);
//     while (it.hasNext()) {
//         it.next();
//         qDebug() << it.key() << it.value();
//     }
class MIRTALUNE_EXPORT LuaValueIterator
{
public:
    explicit LuaValueIterator(const LuaValue &table);
    ~LuaValueIterator();

    bool hasNext() const;
    // Advances to the next entry; false, with an invalid key and value, past the last.
    bool next();
    LuaValue key() const;
    // The key's text, as LuaValue::toString gives it.
    QString name() const;
    LuaValue value() const;

    // Starts again, over another table.
    LuaValueIterator &operator=(const LuaValue &table);

private:
    Q_DISABLE_COPY(LuaValueIterator)
    Q_DECLARE_PRIVATE_D(d, LuaValueIterator)
    LuaValueIteratorPrivate *d;
};

#endif // LUAVALUEITERATOR_H
