#ifndef USERDATARECORD_P_H
#define USERDATARECORD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"

#include <QtCore/qlist.h>
#include <QtCore/qmap.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qvarlengtharray.h>

#include <lua.hpp>

class LuaEnginePrivate;

enum RecordKind : qint32 {
    QObjectKind = 1,
    FunctionKind = 2,
    MethodKind = 3,
    VariantKind = 4
};

// The candidates of a method object, in ascending method index. Nearly every name has one
// method, which then lives in the list itself: a method object costs one allocation for them.
using MethodList = QVarLengthArray<QMetaMethod, 1>;

// Lives inside a Lua userdata block, which Lua frees without running destructors: it holds
// plain data only, and the heap parts it owns are released by __gc.
struct UserDataRecord
{
    qint16 kind;
    qint16 ownership;
    // The LuaEngine::QObjectWrapOptions of a QObjectKind record.
    qint32 wrapOptions;
    union {
        // The QPointer<QObject> of a QObjectKind or MethodKind record, built in the block: its
        // all-zero bytes, as newRecord leaves them, are a null QPointer, and a QPointer may move
        // as plain memory. Wrappers and method objects allocate nothing for their object.
        alignas(QPointer<QObject>) char objectGuard[sizeof(QPointer<QObject>)];
        NativeFunction function;
        QVariant *variant;
    };
    MethodList *methods;
    QMap<QString, LuaValue> *fields;
    LuaValue *data;
};

// [-0, +1] A zero-filled record block, left on top of the stack with its metatable:
// the object metatable, or the variants' finaliser-only one for VariantKind.
UserDataRecord *newRecord(LuaEnginePrivate *d, LuaContext *context, RecordKind kind);

// The engine record at `index`, or null for anything else: a userdata is taken for a record
// only when it has the size of one and carries one of the engine's two record metatables.
UserDataRecord *recordAt(LuaEnginePrivate *d, lua_State *state, int index);

// Releases the heap parts of a record (deleting an owned object) and clears them.
void releaseRecord(UserDataRecord *record);

// Lua frees a userdata without its finaliser when the finaliser could not run (no C stack left
// for it, or a script removed __gc from the shared metatable). The engine then takes the heap
// parts of such a record from the block as Lua frees it, and releases them at the next safe
// point. Learning where Lua keeps a block's metatable takes one probe at construction; if the
// probe does not find what it expects, records are simply not salvaged.
void prepareRecordSalvage(LuaEnginePrivate *d, lua_State *state);

// Whether the record at `index` is being finalised by Lua's collector, rather than handed to
// __gc by a script that took it from the shared metatable (the object may be in use then).
// Without the probe's findings every call counts as the collector's.
bool isFinalisedByCollector(LuaEnginePrivate *d, lua_State *state, int index);
void releaseSalvagedRecords(LuaEnginePrivate *d);

// Whether the record still has its object (QObjectKind, MethodKind) or payload.
bool isLive(const UserDataRecord *record);

inline bool guardsObject(const UserDataRecord *record)
{
    return record->kind == QObjectKind || record->kind == MethodKind;
}

inline QObject *recordObject(const UserDataRecord *record)
{
    if (!guardsObject(record))
        return nullptr;
    return reinterpret_cast<const QPointer<QObject> *>(record->objectGuard)->data();
}

// Guards `object` in a new record, whose guard is still null.
void setRecordObject(UserDataRecord *record, const QPointer<QObject> &object);

// Moves the guard out of the record, leaving a null one.
QPointer<QObject> takeRecordObject(UserDataRecord *record);

#endif // USERDATARECORD_P_H
