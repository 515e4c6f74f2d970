#include "luavalue_p.h"

#include <QtCore/qbytearraylist.h>
#include <QtCore/qhash.h>
#include <QtCore/qmap.h>
#include <QtCore/qobject.h>
#include <QtCore/qurl.h>
#include <QtCore/qvector.h>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtCore/qmetacontainer.h>
#include <QtCore/qsequentialiterable.h>
#endif

#include <vector>

// The builders instantiate the containers of a dozen element types, so this file is kept out
// of the link-time optimisation (src/CMakeLists.txt): inside it, their code would take the
// inlining budget that the crossings of every call need.

namespace MirtalunePrivate {

namespace {

template <typename Container>
QVariant listFrom(int, const QVariantList &items)
{
    Container container;
    container.reserve(items.size());
    for (const QVariant &item : items)
        container.push_back(item.value<typename Container::value_type>());
    return QVariant::fromValue(container);
}

template <typename Container>
QVariant mapFrom(const QVariantMap &items)
{
    Container container;
    for (auto item = items.cbegin(); item != items.cend(); ++item)
        container.insert(item.key(), item.value().value<typename Container::mapped_type>());
    return QVariant::fromValue(container);
}

using Builders = QHash<int, ContainerBuilder>;

// Qt's own variant lists and QStringList are among the types these name (QList<QString> is
// QStringList): variantAt converts those directly.
void add(Builders *builders, const ContainerBuilder &builder)
{
    if (builder.typeId != QMetaType::QVariantList && builder.typeId != QMetaType::QStringList
        && !builders->contains(builder.typeId))
        builders->insert(builder.typeId, builder);
}

template <typename T>
void addLists(Builders *builders)
{
    const int element = qMetaTypeId<T>();
    add(builders, { qMetaTypeId<QList<T>>(), false, element, &listFrom<QList<T>>, nullptr });
    add(builders, { qMetaTypeId<QVector<T>>(), false, element, &listFrom<QVector<T>>, nullptr });
    add(builders, { qMetaTypeId<std::vector<T>>(), false, element, &listFrom<std::vector<T>>, nullptr });
}

template <typename T>
void addMaps(Builders *builders)
{
    const int element = qMetaTypeId<T>();
    add(builders, { qMetaTypeId<QMap<QString, T>>(), true, element, nullptr, &mapFrom<QMap<QString, T>> });
    add(builders, { qMetaTypeId<QHash<QString, T>>(), true, element, nullptr, &mapFrom<QHash<QString, T>> });
}

Builders makeBuilders()
{
    Builders builders;
    addLists<int>(&builders);
    addLists<uint>(&builders);
    addLists<qint64>(&builders);
    addLists<quint64>(&builders);
    addLists<double>(&builders);
    addLists<float>(&builders);
    addLists<short>(&builders);
    addLists<ushort>(&builders);
    addLists<long>(&builders);
    addLists<ulong>(&builders);
    addLists<char>(&builders);
    addLists<signed char>(&builders);
    addLists<uchar>(&builders);
    addLists<QString>(&builders);
    addLists<QByteArray>(&builders);
    addLists<QVariant>(&builders);
    addLists<QUrl>(&builders);
    addLists<QObject *>(&builders);
    // std::vector<bool> holds bits, not bools that a list of them could point at.
    add(&builders, { qMetaTypeId<QList<bool>>(), false, QMetaType::Bool, &listFrom<QList<bool>>, nullptr });
    add(&builders, { qMetaTypeId<QVector<bool>>(), false, QMetaType::Bool, &listFrom<QVector<bool>>, nullptr });
    addMaps<int>(&builders);
    addMaps<uint>(&builders);
    addMaps<qint64>(&builders);
    addMaps<quint64>(&builders);
    addMaps<double>(&builders);
    addMaps<float>(&builders);
    addMaps<bool>(&builders);
    addMaps<QUrl>(&builders);
    addMaps<QString>(&builders);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // moc writes the typedef as it stands; Qt 5 knows the list only as QList<QObject*>.
    qRegisterMetaType<QObjectList>("QObjectList");
#endif
    return builders;
}

const Builders &builders()
{
    static const Builders made = makeBuilders();
    return made;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

// The sequence interface of a registered container type; false for other types.
bool metaSequenceOf(int typeId, QVariant *container, QMetaSequence *sequence)
{
    const QMetaType type(typeId);
    const QMetaType iterable = QMetaType::fromType<QSequentialIterable>();
    if (!QMetaType::canView(type, iterable))
        return false;
    *container = QVariant(type);
    QSequentialIterable view;
    if (!QMetaType::view(type, container->data(), iterable, &view))
        return false;
    *sequence = view.metaContainer();
    return sequence->valueMetaType().isValid() && (sequence->canAddValue() || sequence->canAddValueAtEnd());
}

// Any sequential container that Qt 6 knows, through its meta-sequence. A container that keeps
// fewer elements than it was given (a set of two equal numbers) would lose one: none is made.
QVariant sequenceFrom(int typeId, const QVariantList &items)
{
    QVariant container;
    QMetaSequence sequence;
    if (!metaSequenceOf(typeId, &container, &sequence))
        return QVariant();
    void *data = container.data();
    const bool atEnd = sequence.canAddValueAtEnd();
    for (const QVariant &item : items) {
        if (atEnd)
            sequence.addValueAtEnd(data, item.constData());
        else
            sequence.addValue(data, item.constData());
    }
    if (sequence.hasSize() && sequence.size(data) != items.size())
        return QVariant();
    return container;
}

bool dynamicBuilder(int typeId, ContainerBuilder *builder)
{
    QVariant container;
    QMetaSequence sequence;
    if (!metaSequenceOf(typeId, &container, &sequence))
        return false;
    *builder = { typeId, false, sequence.valueMetaType().id(), &sequenceFrom, nullptr };
    return true;
}

#else

// QList<T *> and QVector<T *> of a QObject subclass T, which moc registers for the host. Only
// the host's code can instantiate them, but a list of pointers has one layout whatever they
// point to (Qt's own findChildren relies on it): the list is made of QObject pointers, the
// elements checked to be T objects, and the type's own copy constructor takes it over.
template <typename Container>
QVariant objectListFrom(int typeId, const QVariantList &items)
{
    Container container;
    container.reserve(items.size());
    for (const QVariant &item : items)
        container.push_back(*static_cast<QObject *const *>(item.constData()));
    return QtCompat::variantOf(typeId, &container);
}

bool dynamicBuilder(int typeId, ContainerBuilder *builder)
{
    const QByteArray name = QtCompat::typeName(typeId);
    const bool isList = name.startsWith("QList<");
    if (!(isList || name.startsWith("QVector<")) || !name.endsWith("*>"))
        return false;
    const int open = name.indexOf('<');
    const int element = QtCompat::typeIdOf(name.mid(open + 1, name.size() - open - 2));
    if (!(QtCompat::typeFlags(element) & QMetaType::PointerToQObject))
        return false;
    *builder = { typeId, false, element,
                 isList ? &objectListFrom<QList<QObject *>> : &objectListFrom<QVector<QObject *>>, nullptr };
    return true;
}

#endif

}

bool containerBuilder(int typeId, ContainerBuilder *builder)
{
    const Builders &known = builders();
    const auto found = known.constFind(typeId);
    if (found != known.constEnd()) {
        *builder = *found;
        return true;
    }
    return typeId >= QMetaType::User && dynamicBuilder(typeId, builder);
}

void registerContainerTypes()
{
    builders();
}

int registeredMethodTypeOf(const QMetaMethod &method, int index)
{
    registerContainerTypes();
    const int type = index < 0 ? method.returnType() : method.parameterType(index);
    if (type != QMetaType::UnknownType)
        return type;
    // moc writes a container of a typedef as it stands (std::vector<qint64>), Qt registers it by
    // the type's own name (std::vector<qlonglong>): the same type under its registered name.
    const QByteArray name = index < 0 ? QByteArray(method.typeName()) : method.parameterTypes().value(index);
    const int open = name.indexOf('<');
    if (open <= 0 || !name.endsWith('>') || name.indexOf('<', open + 1) >= 0)
        return type;
    const int element = QtCompat::typeIdOf(name.mid(open + 1, name.size() - open - 2));
    if (element == QMetaType::UnknownType)
        return type;
    return QtCompat::typeIdOf(name.left(open + 1) + QtCompat::typeName(element) + '>');
}

} // namespace MirtalunePrivate
