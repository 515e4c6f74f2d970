#include "membercache_p.h"
#include "../compat/platform_p.h"
#include "../engine/luaengine_p.h"

#include <QtCore/qmetaobject.h>

namespace MirtalunePrivate {

bool MemberCache::isStatic(const QMetaObject *metaObject)
{
    if (m_dynamic.contains(metaObject))
        return false;
    const bool inBinary = Platform::isInLoadedBinary(metaObject);
    if (!inBinary) {
        if (m_dynamic.size() >= 16)
            m_dynamic.clear();
        m_dynamic.append(metaObject);
    }
    return inBinary;
}

void MemberCache::insert(lua_State *state, int keyIndex, const QMetaObject *metaObject, int options,
                         const MemberDescriptor &member)
{
    if (!isStatic(metaObject))
        return;
    const char *key = lua_tostring(state, keyIndex);
    const int slot = slotOf(metaObject, key, options);
    keyIndex = lua_absindex(state, keyIndex);
    luaL_checkstack(state, 2, nullptr);
    // The strings live in a table of one array slot per entry, made with the first of them;
    // storing into its array part never allocates.
    lua_rawgeti(state, LUA_REGISTRYINDEX, MemberKeysRegistryIndex);
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        lua_createtable(state, Size, 0);
        lua_pushvalue(state, -1);
        lua_rawseti(state, LUA_REGISTRYINDEX, MemberKeysRegistryIndex);
    }
    // The entry forgets its string before the table lets it go, and takes the new one only
    // once it holds all the rest: copying the candidates may throw.
    Entry &entry = m_entries[slot];
    entry.key = nullptr;
    lua_pushvalue(state, keyIndex);
    lua_rawseti(state, -2, slot + 1);
    lua_pop(state, 1);
    entry.member = member;
    entry.metaObject = metaObject;
    entry.data = metaObject->d.data;
    entry.stringData = metaObject->d.stringdata;
    entry.superData = metaObject->d.superdata;
    entry.options = options;
    entry.key = key;
}

} // namespace MirtalunePrivate
