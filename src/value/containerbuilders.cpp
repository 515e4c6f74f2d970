#include "luavalue_p.h"

#include <QtCore/qbytearraylist.h>
#include <QtCore/qhash.h>
#include <QtCore/qmap.h>
#include <QtCore/qurl.h>
#include <QtCore/qvector.h>

// The builders instantiate the containers of a dozen element types, so this file is kept out
// of the link-time optimisation (src/CMakeLists.txt): inside it, their code would take the
// inlining budget that the crossings of every call need.

namespace MirtalunePrivate {

namespace {

template <typename Container>
QVariant listFrom(const QVariantList &items)
{
    Container container;
    container.reserve(items.size());
    for (const QVariant &item : items)
        container.append(item.value<typename Container::value_type>());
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

template <typename T>
void addBuilders(QVector<ContainerBuilder> *builders)
{
    const int element = qMetaTypeId<T>();
    builders->append({ qMetaTypeId<QList<T>>(), false, element, &listFrom<QList<T>>, nullptr });
    builders->append({ qMetaTypeId<QVector<T>>(), false, element, &listFrom<QVector<T>>, nullptr });
    builders->append({ qMetaTypeId<QMap<QString, T>>(), true, element, nullptr, &mapFrom<QMap<QString, T>> });
    builders->append({ qMetaTypeId<QHash<QString, T>>(), true, element, nullptr, &mapFrom<QHash<QString, T>> });
}

// Qt's own variant lists and maps and QStringList are not among them: variantAt converts
// those directly.
QVector<ContainerBuilder> makeBuilders()
{
    QVector<ContainerBuilder> builders;
    addBuilders<int>(&builders);
    addBuilders<uint>(&builders);
    addBuilders<qint64>(&builders);
    addBuilders<quint64>(&builders);
    addBuilders<double>(&builders);
    addBuilders<float>(&builders);
    addBuilders<bool>(&builders);
    addBuilders<QUrl>(&builders);
    // QList<QString> is QStringList; QVector<QString> and the maps of strings are not.
    builders.append({ qMetaTypeId<QVector<QString>>(), false, QMetaType::QString,
                      &listFrom<QVector<QString>>, nullptr });
    builders.append({ qMetaTypeId<QMap<QString, QString>>(), true, QMetaType::QString, nullptr,
                      &mapFrom<QMap<QString, QString>> });
    builders.append({ qMetaTypeId<QHash<QString, QString>>(), true, QMetaType::QString, nullptr,
                      &mapFrom<QHash<QString, QString>> });
    builders.append({ qMetaTypeId<QVector<QVariant>>(), false, QMetaType::QVariant,
                      &listFrom<QVector<QVariant>>, nullptr });
    builders.append({ QMetaType::QByteArrayList, false, QMetaType::QByteArray, &listFrom<QByteArrayList>, nullptr });
    return builders;
}

}

const ContainerBuilder *containerBuilder(int typeId)
{
    static const QVector<ContainerBuilder> builders = makeBuilders();
    for (const ContainerBuilder &builder : builders) {
        if (builder.typeId == typeId)
            return &builder;
    }
    return nullptr;
}

void registerContainerTypes()
{
    containerBuilder(QMetaType::UnknownType);
}

int registeredMethodTypeOf(const QMetaMethod &method, int index)
{
    registerContainerTypes();
    return index < 0 ? method.returnType() : method.parameterType(index);
}

} // namespace MirtalunePrivate

