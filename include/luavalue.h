#ifndef LUAVALUE_H
#define LUAVALUE_H

#include "mirtalune_global.h"

#include <QtCore/qdebug.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>

class LuaEngine;
class LuaValuePrivate;
class QObject;

// A handle on one script value: nothing (invalid), an engine's nil (null), a Lua object kept
// alive in the engine (table, function, userdata, thread), or a plain host value.
class MIRTALUNE_EXPORT LuaValue
{
public:
    LuaValue();
    LuaValue(bool value);
    LuaValue(int value);
    LuaValue(unsigned int value);
    // 64-bit integers reach Lua as numbers, doubles: beyond 2^53 they lose precision there.
    LuaValue(qint64 value);
    LuaValue(quint64 value);
    LuaValue(double value);
    LuaValue(const char *value);
    LuaValue(const QString &value);
    LuaValue(const QLatin1String &value);
    // A string of exactly these bytes, NUL bytes included.
    LuaValue(const QByteArray &value);
    LuaValue(const LuaValue &other);
    LuaValue(LuaValue &&other);
    ~LuaValue();

    LuaValue &operator=(const LuaValue &other);
    LuaValue &operator=(LuaValue &&other);
    void swap(LuaValue &other) noexcept { qSwap(d, other.d); }

    bool isValid() const;
    bool isNull() const;
    LuaEngine *engine() const;

    bool isBool() const;
    bool isString() const;
    bool isNumber() const;
    bool isQObject() const;
    bool isVariant() const;
    bool isTable() const;
    bool isObject() const;

    QString toString() const;
    bool toBool() const;
    double toDouble() const;
    int toInteger() const;
    QObject *toQObject() const;
    QVariant toVariant() const;
    // A sequence table (keys 1..n) as its elements, each converted as toVariant() converts it;
    // an empty list for any other value.
    QVariantList toVariantList() const;

    bool equals(const LuaValue &other) const;

    LuaValue property(const QString &name) const;
    LuaValue property(int index) const;
    void setProperty(const QString &name, const LuaValue &value);
    void setProperty(int index, const LuaValue &value);
    bool deleteProperty(const QString &name);
    bool hasProperty(const QString &name) const;
    LuaValue data() const;
    bool isCallable() const;
    QList<LuaValue> call(const QList<LuaValue> &arguments = QList<LuaValue>()) const;

private:
    Q_DECLARE_PRIVATE_D(d, LuaValue)
    LuaValuePrivate *d;
    friend class LuaValuePrivate;
};

MIRTALUNE_EXPORT QDebug operator<<(QDebug debug, const LuaValue &value);

// A value is its private pointer, which nothing else points back at: lists of values keep
// them inline and move them as plain memory.
Q_DECLARE_TYPEINFO(LuaValue, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(LuaValue)

#endif // LUAVALUE_H
