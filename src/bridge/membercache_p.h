#ifndef MEMBERCACHE_P_H
#define MEMBERCACHE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "userdatarecord_p.h"

#include <QtCore/qbytearray.h>

// What a class declares under a property name.
struct PropertyInfo
{
    // The absolute property index, or -1 when the class and its bases declare none.
    int index = -1;
    int type = 0;
    bool readable = false;
    bool writable = false;
    bool enumType = false;
};

// Which methods and which property a class offers under a name: finding them walks the methods
// or properties of the class and its bases on each member access, so an engine remembers its
// recent answers.
//
// Only meta-objects that moc wrote into a loaded binary are remembered; one built at run time
// can be freed and another built at the same address, and would be answered for wrongly. A
// static meta-object is looked at only when a live object reports it, so its binary is still
// loaded; should another binary have taken its place, the addresses of its tables and its
// method count would have to match as well.
class MemberCache
{
public:
    // The candidates under `name` with these option bits, or null when nothing is remembered.
    // `name` has `size` bytes.
    const MethodList *find(const QMetaObject *metaObject, const char *name, int size, int options) const;
    void insert(const QMetaObject *metaObject, const char *name, int size, int options,
                const MethodList &candidates);

    // Fills `info` with the property that indexOfProperty finds under `name` (NUL-terminated,
    // `size` bytes); false for a class built at run time, whose properties may come and go.
    bool property(const QMetaObject *metaObject, const char *name, int size, PropertyInfo *info);

private:
    struct Entry
    {
        const QMetaObject *metaObject = nullptr;
        const void *data = nullptr;
        const void *stringData = nullptr;
        int methodCount = 0;
        int options = 0;
        QByteArray name;
        MethodList candidates;
    };

    struct PropertyEntry
    {
        const QMetaObject *metaObject = nullptr;
        const void *data = nullptr;
        const void *stringData = nullptr;
        int propertyCount = 0;
        QByteArray name;
        PropertyInfo info;
    };

    static const int Size = 32;
    static int slotOf(const QMetaObject *metaObject, const char *name, int size, int options);
    bool isStatic(const QMetaObject *metaObject);

    Entry m_entries[Size];
    PropertyEntry m_properties[Size];
    // Meta-objects found to be built at run time, so that each miss does not ask again; only
    // ever a reason not to remember, so an address reused by another one is harmless.
    QVarLengthArray<const QMetaObject *, 4> m_dynamic;
};

#endif // MEMBERCACHE_P_H
