#ifndef LUAVALUEITERATOR_P_H
#define LUAVALUEITERATOR_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luavalueiterator.h"

class LuaValueIteratorPrivate
{
public:
    // [-0, +0] Reads the entry after m_nextKey (the first for an invalid key) into m_nextKey and
    // m_nextValue; both invalid when there is none. Never raises.
    void fetchNext();

    LuaValue m_table;
    LuaValue m_key;
    LuaValue m_value;
    // Read one entry ahead, so that hasNext() can tell.
    LuaValue m_nextKey;
    LuaValue m_nextValue;
};

#endif // LUAVALUEITERATOR_P_H
