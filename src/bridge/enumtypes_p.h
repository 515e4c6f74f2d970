#ifndef ENUMTYPES_P_H
#define ENUMTYPES_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qbytearray.h>
#include <QtCore/qmetaobject.h>

#include <lua.hpp>

namespace MirtalunePrivate {

// An enumeration or flags type that a method's parameter, result or a signal's argument is
// declared with. moc writes such types by name ("Color", "Model::Styles"), and Qt registers a
// Q_ENUM's meta-type only once the host uses it, so most of them have no meta-type id: they are
// found by name among the enumerators of the class and its bases.
struct EnumType
{
    QMetaEnum enumeration;
    // The meta-type id when Qt knows the type, else 0.
    int typeId = 0;
    // Bytes of one value: the registered type's size, else an int's (an unscoped enumeration
    // without an explicit base that fits in an int is an int's size).
    int size = int(sizeof(int));
    // Asked on every call of a method: QMetaEnum::isValid() would ask Qt.
    bool found = false;
    // The type is the enumeration behind a flags enumerator (Qt::AlignmentFlag behind
    // Qt::Alignment), whose values are its keys, not their combinations.
    bool enumOfFlags = false;

    bool isValid() const { return found; }
    bool isFlags() const { return enumeration.isFlag() && !enumOfFlags; }
};

// The enumeration a type named `typeName` (with id `typeId`, 0 when unknown) stands for, looked
// up in `metaObject`, its bases and the class its scope names; invalid for any other type.
EnumType enumTypeOf(const QMetaObject *metaObject, int typeId, const QByteArray &typeName);

// Parameter `index` of `method` (-1: its return type) as an enumeration, or invalid.
EnumType enumParameter(const QMetaMethod &method, int index);

// The type through which a signal's argument `index` reaches Lua: its meta-type id, or for an
// enumeration that Qt has no id for, int, which it is stored as. A type that Qt does not know
// stays unknown, with the warning "Unknown value type" naming the argument.
int signalArgumentType(const QMetaMethod &signal, int index);

// Whether `number` is a value of `type`, left in `value`: a whole number that flags' storage
// holds, signed or unsigned (from -2^31 to 2^32 - 1 for 32 bits), or that lies in the smallest
// bit field holding every key of an enumeration (0 to 3 for keys 0, 1 and 2). Anything else
// would be cut to fit, rounded, or be a value that the type does not have.
bool enumNumberFits(double number, const EnumType &type, qint64 *value);

// [-0, +0] The value at `index` of the stack for `type`: a number that enumNumberFits, or a key
// name ("Green"; "Bold|Italic" for flags). False for anything else. Never raises.
bool enumValueAt(lua_State *state, int index, const EnumType &type, qint64 *value);

// Whether the `length` bytes of `text` are a key name of `type` ("Green"; "Bold|Italic" for
// flags), whose value is left in `value`.
bool enumKeyValue(const char *text, size_t length, const EnumType &type, qint64 *value);

} // namespace MirtalunePrivate

#endif // ENUMTYPES_P_H
