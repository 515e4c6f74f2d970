#ifndef MEMBERCACHE_P_H
#define MEMBERCACHE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "userdatarecord_p.h"

#include <lua.hpp>

namespace MirtalunePrivate {

// What a class declares under a property name. A declared name is never a dynamic property, so
// even a property that scripts do not see keeps them from reading one under its name.
struct PropertyInfo
{
    // The absolute property index, or -1 when the class and its bases declare none.
    int index = -1;
    int type = 0;
    bool readable = false;
    // Not declared SCRIPTABLE false: scripts see the property at all.
    bool scriptable = false;
    // Scriptable, readable, of type int, double or bool and no enumeration: read in place,
    // without a variant.
    bool readsPlainly = false;
    // Scriptable, writable, of type int or double and no enumeration: a number is written in
    // place, without a variant.
    bool writesPlainly = false;
};

// What a class offers under one member name and one set of wrap options.
struct MemberDescriptor
{
    // Whether `property` is known: not for a class built at run time, whose properties may come
    // and go.
    bool propertyKnown = false;
    PropertyInfo property;
    // Whether the name is ASCII, which reads the same in UTF-8 and in the local 8-bit encoding.
    bool asciiName = false;
    // The methods offered under the name, in ascending method index, and the plain signature of
    // the one method when there is one.
    MethodList methods;
    PlainSignature signature;
};

// Finding a member walks the methods or properties of the class and its bases, and every
// member access needs one: an engine remembers its recent answers, keyed by the Lua string of
// the name. The cache keeps each such string alive while it remembers it, so the string's
// address names it alone and a lookup compares no bytes.
//
// Only meta-objects that moc wrote into a loaded binary are remembered; one built at run time
// can be freed and another built at the same address, and would be answered for wrongly. A
// static meta-object is looked at only when a live object reports it, so its binary is still
// loaded; should another binary have taken its place, the addresses of its tables and of its
// base class's meta-object would have to match as well. The bases themselves cannot change
// meanwhile: a binary stays loaded while one that builds on it is.
class MemberCache
{
public:
    // What is remembered for the Lua string whose bytes lie at `key` (as lua_tostring gives
    // them), or null. Every member access asks first.
    Q_ALWAYS_INLINE const MemberDescriptor *find(const QMetaObject *metaObject, const char *key, int options) const
    {
        const Entry &entry = m_entries[slotOf(metaObject, key, options)];
        if (entry.key != key || entry.metaObject != metaObject || entry.options != options
            || entry.data != metaObject->d.data || entry.stringData != metaObject->d.stringdata
            || entry.superData != metaObject->d.superdata)
            return nullptr;
        return &entry.member;
    }
    // [-0, +0] Remembers `member` for the string at stack slot `keyIndex`, unless the class was
    // built at run time. May raise out of memory.
    void insert(lua_State *state, int keyIndex, const QMetaObject *metaObject, int options,
                const MemberDescriptor &member);

    // Whether moc wrote the meta-object into a loaded binary.
    bool isStatic(const QMetaObject *metaObject);

private:
    struct Entry
    {
        const char *key = nullptr;
        const QMetaObject *metaObject = nullptr;
        const void *data = nullptr;
        const void *stringData = nullptr;
        const void *superData = nullptr;
        int options = 0;
        MemberDescriptor member;
    };

    static const int Size = 64;
    static int slotOf(const QMetaObject *metaObject, const char *key, int options)
    {
        const quintptr mixed = quintptr(key) ^ (quintptr(metaObject) >> 3) ^ quintptr(options);
        return int((quint64(mixed) * Q_UINT64_C(0x9E3779B97F4A7C15)) >> 58) & (Size - 1);
    }

    Entry m_entries[Size];
    // Meta-objects found to be built at run time, so that each miss does not ask again; only
    // ever a reason not to remember, so an address reused by another one is harmless.
    QVarLengthArray<const QMetaObject *, 4> m_dynamic;
};

} // namespace MirtalunePrivate

#endif // MEMBERCACHE_P_H
