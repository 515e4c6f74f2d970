#include "membercache_p.h"

#include <QtCore/qmetaobject.h>

#include <cstring>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

int MemberCache::slotOf(const QMetaObject *metaObject, const char *name, int size, int options)
{
    // FNV-1a over the name, seeded with the class and the options: names are short.
    quint32 hash = 2166136261u ^ quint32(quintptr(metaObject) >> 4) ^ quint32(options);
    for (int i = 0; i < size; ++i)
        hash = (hash ^ uchar(name[i])) * 16777619u;
    return int(hash % Size);
}

const MethodList *MemberCache::find(const QMetaObject *metaObject, const char *name, int size,
                                    int options) const
{
    const Entry &entry = m_entries[slotOf(metaObject, name, size, options)];
    if (entry.metaObject != metaObject || entry.options != options || entry.name.size() != size
        || std::memcmp(entry.name.constData(), name, size_t(size)) != 0)
        return nullptr;
    if (entry.data != metaObject->d.data || entry.stringData != metaObject->d.stringdata
        || entry.methodCount != metaObject->methodCount())
        return nullptr;
    return &entry.candidates;
}

bool MemberCache::isStatic(const QMetaObject *metaObject)
{
    if (m_dynamic.contains(metaObject))
        return false;
    bool inBinary = false;
#if defined(Q_OS_UNIX)
    Dl_info info;
    inBinary = dladdr(metaObject, &info) != 0;
#endif
    if (!inBinary) {
        if (m_dynamic.size() >= 16)
            m_dynamic.clear();
        m_dynamic.append(metaObject);
    }
    return inBinary;
}

void MemberCache::insert(const QMetaObject *metaObject, const char *name, int size, int options,
                         const MethodList &candidates)
{
    if (!isStatic(metaObject))
        return;
    Entry &entry = m_entries[slotOf(metaObject, name, size, options)];
    entry.metaObject = metaObject;
    entry.data = metaObject->d.data;
    entry.stringData = metaObject->d.stringdata;
    entry.methodCount = metaObject->methodCount();
    entry.options = options;
    entry.name = QByteArray(name, size);
    entry.candidates = candidates;
}

bool MemberCache::property(const QMetaObject *metaObject, const char *name, int size, PropertyInfo *info)
{
    PropertyEntry &entry = m_properties[slotOf(metaObject, name, size, 0)];
    if (entry.metaObject == metaObject && entry.name.size() == size
        && std::memcmp(entry.name.constData(), name, size_t(size)) == 0 && entry.data == metaObject->d.data
        && entry.stringData == metaObject->d.stringdata && entry.propertyCount == metaObject->propertyCount()) {
        *info = entry.info;
        return true;
    }
    if (!isStatic(metaObject))
        return false;
    *info = PropertyInfo();
    info->index = metaObject->indexOfProperty(name);
    if (info->index >= 0) {
        const QMetaProperty property = metaObject->property(info->index);
        info->type = property.userType();
        info->readable = property.isReadable();
        info->writable = property.isWritable();
        info->enumType = property.isEnumType();
    }
    entry.metaObject = metaObject;
    entry.data = metaObject->d.data;
    entry.stringData = metaObject->d.stringdata;
    entry.propertyCount = metaObject->propertyCount();
    entry.name = QByteArray(name, size);
    entry.info = *info;
    return true;
}
