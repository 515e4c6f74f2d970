#ifndef USERDATARECORD_P_H
#define USERDATARECORD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"

#include <QtCore/qlist.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qvarlengtharray.h>

#include <lua.hpp>

#include <type_traits>

class LuaEnginePrivate;
class LuaValuePrivate;

namespace MirtalunePrivate {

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
// plain data only, and the heap parts it owns are released by __gc. What a script attaches to
// the record (its fields, a native function's data) lives in the block's uservalue table,
// where Lua's collector sees it, so that cycles through it are collected.
struct UserDataRecord
{
    qint8 kind;
    // Whether a script stored fields in the uservalue: until then a read needs not look there,
    // whatever else the uservalue keeps.
    bool hasFields;
    // The LuaEngine::QObjectWrapOptions of a QObjectKind record, and of the wrapper a MethodKind
    // record was read from: every option has a bit below 16.
    quint16 wrapOptions;
    // Whether the block has the uservalue table that newRecord leaves out: script fields under
    // their text, and under DataKey a native function's data that is a Lua value of this engine;
    // a wrapper's method objects under integer keys.
    bool hasUserValue;
    bool hasDataInUserValue;
    // A method object of one candidate, a MethodRecord that owns nothing: Lua frees it
    // without a finaliser, which is most of what reading a method would otherwise cost.
    bool isPlainMethod;
    // Whether the engine holds the wrapper for its fields while its object lives; see
    // updateFieldHold.
    bool isHeld;
    union {
        // The QPointer<QObject> of a QObjectKind or MethodKind record, built in the block: its
        // all-zero bytes, as newRecord leaves them, are a null QPointer, and a QPointer may move
        // as plain memory. Wrappers and method objects allocate nothing for their object.
        alignas(QPointer<QObject>) char objectGuard[sizeof(QPointer<QObject>)];
        NativeFunction function;
        QVariant *variant;
    };
    // Parts of one kind each, which share their place: read them only for their kind.
    union {
        // The candidates of a MethodKind record that is no plain method object.
        MethodList *methods;
        // A native function's data that is no Lua value of this engine (null, a plain value, a
        // value of another engine): it cannot refer back to the function, so the host keeps it.
        LuaValue *data;
    };
};

// A wrapper's block is what every wrapped object costs: 32 bytes keep it in malloc's 80-byte
// chunks beside Lua's own header.
static_assert(sizeof(void *) != 8 || sizeof(UserDataRecord) == 32, "a record is four words");

class ObjectGuards;

// What a call of a method needs of it when it returns int, double, bool or nothing and takes up
// to three parameters of the first three: such calls pass everything in place, without variants.
struct PlainSignature
{
    static const int MaxParameters = 3;
    // The absolute method index, or -1 for a method of another signature.
    int methodIndex = -1;
    qint8 parameterCount = 0;
    // QMetaType ids: the return type (Void for none), then the parameters' in order.
    quint8 types[1 + MaxParameters] = {};

    bool isPlain() const { return methodIndex >= 0; }
};

// The block of a plain method object: its candidate in place, and its object through the
// engine's guards instead of a QPointer. `base.methods` is null.
struct MethodRecord
{
    UserDataRecord base;
    QMetaMethod method;
    PlainSignature signature;
    const ObjectGuards *guards;
    const QObject *object;
    quint64 serial;
};

static_assert(LUA_VERSION_NUM == 502, "records rely on Lua 5.2's uservalues and allocator hints");
static_assert(std::is_trivially_destructible<QMetaMethod>::value && std::is_standard_layout<MethodRecord>::value,
              "Lua frees a plain method object as plain memory, and its base is read in place");
static_assert(sizeof(MethodRecord) != sizeof(UserDataRecord), "records are told apart by their size");

// The size of LuaEnginePrivate's cache of recognised records, a power of two.
constexpr int KnownRecordSlots = 32;

inline int knownRecordSlot(const void *record)
{
    return int(quintptr(record) >> 5) & (KnownRecordSlots - 1);
}

// The uservalue key of a native function's data; script fields are keyed by strings.
constexpr int DataKey = 1;

// [-0, +1] A zero-filled record block, left on top of the stack with its metatable:
// the object metatable, or the variants' finaliser-only one for VariantKind.
UserDataRecord *newRecord(LuaEnginePrivate *d, LuaContext *context, RecordKind kind);

// [-0, +1] A plain method object for `object` and its one candidate, read through a wrapper with
// `wrapOptions`, with the method objects' metatable, which has no __gc. Throws std::bad_alloc,
// pushing nothing, when the object cannot be guarded. Made on every method read, by __index
// alone: it takes the metatable from that closure's upvalue, and uses two of the free stack
// slots that Lua gives every C function it calls, checking for none.
UserDataRecord *newPlainMethodRecord(LuaEnginePrivate *d, lua_State *state, QObject *object,
                                     QMetaMethod method, PlainSignature signature, quint16 wrapOptions);

// The candidates of a method object, in ascending method index.
struct MethodCandidates
{
    const QMetaMethod *first = nullptr;
    int count = 0;

    const QMetaMethod *begin() const { return first; }
    const QMetaMethod *end() const { return first + count; }
    bool isEmpty() const { return count == 0; }
};

// The plain signature of a method object's one candidate; null when it has another.
inline const PlainSignature *plainSignatureOf(const UserDataRecord *record)
{
    if (record->kind != MethodKind || !record->isPlainMethod)
        return nullptr;
    const PlainSignature &signature = reinterpret_cast<const MethodRecord *>(record)->signature;
    return signature.isPlain() ? &signature : nullptr;
}

Q_ALWAYS_INLINE MethodCandidates candidatesOf(const UserDataRecord *record)
{
    if (record->kind != MethodKind)
        return {};
    if (record->isPlainMethod)
        return { &reinterpret_cast<const MethodRecord *>(record)->method, 1 };
    return record->methods ? MethodCandidates{ record->methods->constData(), int(record->methods->size()) }
                           : MethodCandidates{};
}

// [-0, +0] The engine record at `index`, or null for anything else: a userdata is taken for a
// record only when it has the size of one and carries one of the engine's two record metatables.
// Never raises. recordAt, inline in luaengine_p.h, knows the records recognised lately and asks
// this for the others.
UserDataRecord *recogniseRecordAt(LuaEnginePrivate *d, lua_State *state, int index);

// [-0, +1] Pushes the uservalue table of the record at `index`, making it if the record has
// none yet. Allocates.
void pushUserValue(lua_State *state, int index, UserDataRecord *record);

// [-0, +0] The data of the native function record at `index` of the context's stack. Allocates
// when the data lives in the uservalue.
LuaValue functionData(LuaContext *context, int index, const UserDataRecord *record);

// [-0, +0] The data of the native function behind `value`, or an invalid value for anything else.
// Never raises.
LuaValue recordData(const LuaValuePrivate *value);

// [-0, +0] Releases the heap parts of a record and clears them. The release of the engine's last
// wrapper of an object deletes the object (or asks for its deletion from the event loop) if its
// ownership says so; the other wrappers are looked for on `state`, none without one.
void releaseRecord(LuaEnginePrivate *d, lua_State *state, UserDataRecord *record, bool deleteLater = false);

// [-0, +0] Releases the record that __gc was called for, unless a call holds it (only a script
// with the debug library calls __gc then). Deleting an owned object whose method is running (a
// method call's target, a signal's sender while the signal is delivered) waits for the end of the
// outermost script run, as a salvaged record does; for the event loop when the delivery of a
// signal that the host emitted is that run.
void releaseFinalisedRecord(LuaEnginePrivate *d, lua_State *state, UserDataRecord *record);

// Lua frees a userdata without its finaliser when the finaliser could not run (no C stack or
// memory left for the call, or the debug library took __gc from the shared metatable). The
// engine notes the block of every record that it makes, and takes the heap parts of such a
// record from the block as Lua frees it; they are released at the next safe point, when the
// outermost script run ends.
void prepareRecordSalvage(LuaEnginePrivate *d);
void releaseSalvagedRecords(LuaEnginePrivate *d);

// Whether the record still has its object (QObjectKind, MethodKind) or payload.
bool isLive(const UserDataRecord *record);

inline bool guardsObject(const UserDataRecord *record)
{
    return record->kind == QObjectKind || record->kind == MethodKind;
}

QObject *plainMethodObject(const MethodRecord *record);

// The object of a wrapper, or of a method object that is no plain one: its guard is in the record.
Q_ALWAYS_INLINE QObject *guardedObject(const UserDataRecord *record)
{
    Q_ASSERT(guardsObject(record) && !record->isPlainMethod);
    return reinterpret_cast<const QPointer<QObject> *>(record->objectGuard)->data();
}

Q_ALWAYS_INLINE QObject *recordObject(const UserDataRecord *record)
{
    if (!guardsObject(record))
        return nullptr;
    if (record->isPlainMethod)
        return plainMethodObject(reinterpret_cast<const MethodRecord *>(record));
    return guardedObject(record);
}

// Guards `object` in a new record, whose guard is still null.
void setRecordObject(UserDataRecord *record, const QPointer<QObject> &object);

// Moves the guard out of the record, leaving a null one.
QPointer<QObject> takeRecordObject(UserDataRecord *record);

} // namespace MirtalunePrivate

#endif // USERDATARECORD_P_H
