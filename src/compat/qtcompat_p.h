#ifndef QTCOMPAT_P_H
#define QTCOMPAT_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

// The library keeps Qt's type ids (ints) throughout, as Qt 5 does. Qt 6 moved the calls on
// them to QMetaType objects and deprecated the id forms; each call that differs has one
// spelling here, so the rest of the code reads the same against either.

#include <QtCore/qglobal.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qobject.h>
#include <QtCore/qvariant.h>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtCore/qassociativeiterable.h>
#include <QtCore/qsequentialiterable.h>
#endif

namespace MirtalunePrivate {

namespace QtCompat {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

inline QMetaType::TypeFlags typeFlags(int typeId) { return QMetaType(typeId).flags(); }
inline const QMetaObject *metaObjectForType(int typeId) { return QMetaType(typeId).metaObject(); }
inline const char *typeName(int typeId) { return QMetaType(typeId).name(); }
inline int sizeOf(int typeId) { return int(QMetaType(typeId).sizeOf()); }
inline int typeIdOf(const QByteArray &name) { return QMetaType::fromName(name).id(); }
inline QVariant variantOf(int typeId, const void *data) { return QVariant(QMetaType(typeId), data); }
inline bool convert(QVariant *value, int typeId) { return value->convert(QMetaType(typeId)); }
inline bool isSequence(const QVariant &value) { return value.canConvert<QSequentialIterable>(); }
inline bool isAssociative(const QVariant &value) { return value.canConvert<QAssociativeIterable>(); }
inline const QMetaObject *qtNamespaceMetaObject() { return &Qt::staticMetaObject; }
// Qt 6 gives flags types (QFlags<Enum>) the enumeration flag of their own.
inline bool isEnumeration(int typeId) { return typeFlags(typeId) & QMetaType::IsEnumeration; }

#else

inline QMetaType::TypeFlags typeFlags(int typeId) { return QMetaType::typeFlags(typeId); }
inline const QMetaObject *metaObjectForType(int typeId) { return QMetaType::metaObjectForType(typeId); }
inline const char *typeName(int typeId) { return QMetaType::typeName(typeId); }
inline int sizeOf(int typeId) { return QMetaType::sizeOf(typeId); }
inline int typeIdOf(const QByteArray &name) { return QMetaType::type(name); }
inline QVariant variantOf(int typeId, const void *data) { return QVariant(typeId, data); }
inline bool convert(QVariant *value, int typeId) { return value->convert(typeId); }

inline bool isSequence(const QVariant &value)
{
    static const int sequential = qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>();
    return value.canConvert(sequential);
}

inline bool isAssociative(const QVariant &value)
{
    static const int associative = qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>();
    return value.canConvert(associative);
}

// The meta-object of Qt's own namespace, which Qt 5 declares only for moc's code.
inline const QMetaObject *qtNamespaceMetaObject() { return qt_getQtMetaObject(); }

// Qt 5 registers a flags type (Q_DECLARE_FLAGS with Q_FLAG) without the enumeration flag, but
// with the meta-object of its class, which only objects, gadgets and enumerations have.
inline bool isEnumeration(int typeId)
{
    const QMetaType::TypeFlags flags = typeFlags(typeId);
    if (flags & QMetaType::IsEnumeration)
        return true;
    const QMetaType::TypeFlags others = QMetaType::PointerToQObject | QMetaType::IsGadget | QMetaType::PointerToGadget
        | QMetaType::SharedPointerToQObject | QMetaType::WeakPointerToQObject | QMetaType::TrackingPointerToQObject;
    return typeId >= QMetaType::User && !(flags & others) && metaObjectForType(typeId);
}

#endif

}

} // namespace MirtalunePrivate

#endif // QTCOMPAT_P_H
