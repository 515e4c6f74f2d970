#include "enumtypes_p.h"
#include "../compat/qtcompat_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qlogging.h>
#include <QtCore/qmetatype.h>

#include <cmath>
#include <cstring>

namespace MirtalunePrivate {

// Finds the enumerator that `name` names in the class or its bases: by its own name, or by the
// name of the enumeration behind a flags enumerator (Style behind Styles, as QFlags<Style> and
// Style itself name it), which `byEnumName` tells. The enumeration may be declared on its own as
// well (Qt::KeyboardModifier beside Qt::KeyboardModifiers): QFlags<Style> prefers the flags.
static bool findIn(const QMetaObject *metaObject, const QByteArray &name, bool asFlags, QMetaEnum *result,
                   bool *byEnumName)
{
    for (int pass = 0; pass < 2; ++pass) {
        const bool enumName = asFlags == (pass == 0);
        for (const QMetaObject *scope = metaObject; scope; scope = scope->superClass()) {
            for (int i = scope->enumeratorOffset(); i < scope->enumeratorCount(); ++i) {
                const QMetaEnum enumeration = scope->enumerator(i);
                if (enumName ? enumeration.isFlag() && name == enumeration.enumName() : name == enumeration.name()) {
                    *result = enumeration;
                    *byEnumName = enumName;
                    return true;
                }
            }
        }
    }
    return false;
}

EnumType enumTypeOf(const QMetaObject *metaObject, int typeId, const QByteArray &typeName)
{
    EnumType type;
    if (typeId != QMetaType::UnknownType && !QtCompat::isEnumeration(typeId))
        return type;
    QByteArray name = typeId != QMetaType::UnknownType ? QByteArray(QtCompat::typeName(typeId)) : typeName;
    const bool asFlags = name.startsWith("QFlags<") && name.endsWith('>');
    if (asFlags)
        name = name.mid(7, name.size() - 8);
    const int scopeEnd = name.lastIndexOf("::");
    const QByteArray scope = scopeEnd < 0 ? QByteArray() : name.left(scopeEnd);
    const QByteArray shortName = scopeEnd < 0 ? name : name.mid(scopeEnd + 2);
    if (shortName.isEmpty())
        return type;
    QMetaEnum found;
    bool byEnumName = false;
    bool known = false;
    if (typeId != QMetaType::UnknownType)
        known = findIn(QtCompat::metaObjectForType(typeId), shortName, asFlags, &found, &byEnumName);
    if (!known && !scope.isEmpty()) {
        // The scope may be a class of its own, a QObject or a gadget, or Qt's own namespace,
        // whose types Qt 5 registers for none of its enumerations.
        const int scopeType = scope == "Qt" ? 0 : QtCompat::typeIdOf(scope + '*');
        const QMetaObject *scoped = scope == "Qt" ? QtCompat::qtNamespaceMetaObject()
            : scopeType ? QtCompat::metaObjectForType(scopeType) : nullptr;
        if (!scoped) {
            const int gadgetType = QtCompat::typeIdOf(scope);
            scoped = gadgetType ? QtCompat::metaObjectForType(gadgetType) : nullptr;
        }
        known = findIn(scoped, shortName, asFlags, &found, &byEnumName);
    }
    if (!known)
        known = findIn(metaObject, shortName, asFlags, &found, &byEnumName);
    if (!known)
        return type;
    type.enumeration = found;
    type.found = true;
    // Qt::AlignmentFlag, not Qt::Alignment: one value of the enumeration behind the flags.
    type.enumOfFlags = byEnumName && !asFlags;
    if (typeId == QMetaType::UnknownType) {
        // Registered since moc wrote the name, by a host that used the type.
        typeId = QtCompat::typeIdOf(QByteArray(found.scope()) + "::"
                                    + (type.enumOfFlags ? found.enumName() : found.name()));
    }
    type.typeId = typeId;
    if (typeId != QMetaType::UnknownType)
        type.size = QtCompat::sizeOf(typeId);
    return type;
}

EnumType enumParameter(const QMetaMethod &method, int index)
{
    const int typeId = index < 0 ? method.returnType() : method.parameterType(index);
    if (typeId != QMetaType::UnknownType && !QtCompat::isEnumeration(typeId))
        return EnumType();
    const QByteArray name = index < 0 ? QByteArray(method.typeName()) : method.parameterTypes().value(index);
    return enumTypeOf(method.enclosingMetaObject(), typeId, name);
}

int signalArgumentType(const QMetaMethod &signal, int index)
{
    const int typeId = methodTypeOf(signal, index);
    if (typeId != QMetaType::UnknownType)
        return typeId;
    const EnumType type = enumParameter(signal, index);
    // An enumeration without a registered id is treated as a plain int.
    if (type.isValid())
        return type.typeId != QMetaType::UnknownType ? type.typeId : int(QMetaType::Int);
    // Said once, when the script connects: every emission then passes nil for it.
    QMessageLogger().warning("Unknown value type '%s' of argument %d of %s",
                             signal.parameterTypes().value(index).constData(), index + 1,
                             signal.methodSignature().constData());
    return typeId;
}

// The values that `type` holds, from `low` to `high`. Flags hold their storage's bits, read as
// signed or unsigned: the upper half of the unsigned range is what a flag in the highest bit
// reads as when it is written as a positive number. An enumeration's type may have no fixed
// underlying type, and C++ then defines only the values of the smallest bit field that holds
// every key: any other value in it is undefined behaviour in the method that reads it.
static void valueRange(const EnumType &type, double *low, double *high)
{
    if (type.isFlags()) {
        const double half = std::ldexp(1.0, 8 * type.size - 1);
        *low = -half;
        *high = 2 * half - 1;
        return;
    }
    int smallest = 0;
    int largest = 0;
    for (int k = 0; k < type.enumeration.keyCount(); ++k) {
        smallest = qMin(smallest, type.enumeration.value(k));
        largest = qMax(largest, type.enumeration.value(k));
    }
    double bound = 1;
    while (bound <= largest || -bound > smallest)
        bound *= 2;
    *low = smallest < 0 ? -bound : 0;
    *high = bound - 1;
}

bool enumNumberFits(double number, const EnumType &type, qint64 *value)
{
    double low;
    double high;
    valueRange(type, &low, &high);
    // NaN is no whole number, and fails the range as well.
    if (!(number == std::trunc(number) && number >= low && number <= high))
        return false;
    *value = number >= 9223372036854775808.0 ? qint64(quint64(number)) : qint64(number);
    return true;
}

bool enumValueAt(lua_State *state, int index, const EnumType &type, qint64 *value)
{
    if (lua_type(state, index) == LUA_TNUMBER)
        return enumNumberFits(lua_tonumberx(state, index, nullptr), type, value);
    if (lua_type(state, index) != LUA_TSTRING)
        return false;
    // Lua's coercion: a numeric string is its number.
    int isNumber = 0;
    const double number = lua_tonumberx(state, index, &isNumber);
    if (isNumber)
        return enumNumberFits(number, type, value);
    size_t length = 0;
    const char *text = lua_tolstring(state, index, &length);
    return enumKeyValue(text, length, type, value);
}

bool enumKeyValue(const char *text, size_t length, const EnumType &type, qint64 *value)
{
    // The meta-object compares keys as C strings.
    if (std::strlen(text) != length)
        return false;
    bool ok = false;
    const int key = type.isFlags() ? type.enumeration.keysToValue(text, &ok) : type.enumeration.keyToValue(text, &ok);
    if (!ok)
        return false;
    *value = key;
    return true;
}

} // namespace MirtalunePrivate
