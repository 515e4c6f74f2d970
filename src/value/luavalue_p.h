#ifndef LUAVALUE_P_H
#define LUAVALUE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"
#include "luavalue.h"
#include "../compat/qtcompat_p.h"
#include "../engine/scriptlimits_p.h"

#include <QtCore/qatomic.h>
#include <QtCore/qhash.h>
#include <QtCore/qvarlengtharray.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qmetatype.h>

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <lua.hpp>

class LuaContext;
class LuaEnginePrivate;

namespace MirtalunePrivate {

struct UserDataRecord;

// Whether a QVariant of this type reaches Lua as a number.
inline bool isNumericType(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    // Qt stores these in types of their own; pushing them as nil would lose the number.
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// Whether pushing a QVariant of this type can neither allocate nor raise: it becomes nil, a
// boolean or a number. Qt's own types are never enumerations.
inline bool pushesPlainly(int typeId)
{
    // Scripts and hosts pass doubles above all.
    if (typeId == QMetaType::Double)
        return true;
    if (typeId < QMetaType::User)
        return typeId == QMetaType::Bool || typeId == QMetaType::UnknownType || isNumericType(typeId);
    return QtCompat::isEnumeration(typeId);
}

// The number that the storage of an enumeration or flags value, `size` bytes, holds.
inline qint64 enumStorageValue(const void *data, int size)
{
    switch (size) {
    case 1: { qint8 v; std::memcpy(&v, data, 1); return v; }
    case 2: { qint16 v; std::memcpy(&v, data, 2); return v; }
    case 8: { qint64 v; std::memcpy(&v, data, 8); return v; }
    default: { qint32 v; std::memcpy(&v, data, 4); return v; }
    }
}

// What the values of an engine hold of it: the engine until it is destroyed, then null, as a
// QPointer to it reads. A QPointer asks Qt for the engine's tracking data on every value that a
// script hands over, which costs more than reading the value itself; the anchor is the engine's
// own, shared by the engine and its values, and freed by the last of them to let go.
struct EngineAnchor
{
    LuaEngine *engine;
    QAtomicInt holders;
};

class EnginePointer
{
public:
    EnginePointer() = default;
    ~EnginePointer() { release(); }

    EnginePointer &operator=(LuaEngine *engine);
    LuaEngine *data() const { return m_anchor ? m_anchor->engine : nullptr; }
    operator LuaEngine *() const { return data(); }

    // Lets go of the anchor; the last holder frees it.
    static void release(EngineAnchor *anchor)
    {
        if (anchor && !anchor->holders.deref())
            delete anchor;
    }

private:
    Q_DISABLE_COPY(EnginePointer)
    void release() { release(m_anchor); }

    EngineAnchor *m_anchor = nullptr;
};

} // namespace MirtalunePrivate

class LuaValuePrivate
{
public:
    enum Kind : qint32 {
        Invalid = 0,
        Null = 1,
        Referenced = 2,
        Variant = 3
    };

    LuaValuePrivate() = default;

    // Every value has a private part of its own, and scripts and hosts make values on every
    // crossing: a small per-thread free list takes most of them off the general heap.
    static void *operator new(size_t size);
    static void operator delete(void *block, size_t size);
    // A plain value's QVariant lives in the private part itself; m_variant points at it. It is
    // made there from what it holds, without a variant in between to copy and destroy. Its type
    // is noted beside it, and so is a double, int or bool: reading and pushing the usual values
    // then needs none of QVariant's out-of-line accessors. The variant never changes afterwards.
    void holdVariant(double value)
    {
        m_variant = new (m_heldVariant) QVariant(value);
        m_heldType = QMetaType::Double;
        m_held.number = value;
    }
    void holdVariant(int value)
    {
        m_variant = new (m_heldVariant) QVariant(value);
        m_heldType = QMetaType::Int;
        m_held.integer = value;
    }
    void holdVariant(bool value)
    {
        m_variant = new (m_heldVariant) QVariant(value);
        m_heldType = QMetaType::Bool;
        m_held.boolean = value;
    }
    template <typename Held>
    void holdVariant(Held &&value)
    {
        m_variant = new (m_heldVariant) QVariant(std::forward<Held>(value));
        noteHeldType();
    }
    void dropVariant()
    {
        if (m_variant)
            m_variant->~QVariant();
        m_variant = nullptr;
        m_heldType = QMetaType::UnknownType;
    }

    // A value's private part, for as long as this lives. An inline value has none: one is made
    // for the holder, which allocates (throwing std::bad_alloc when it cannot) and drops it
    // again. Reading a value never changes its handle, so one constant value may be read from
    // several threads.
    class Part
    {
    public:
        explicit Part(LuaValuePrivate *d) : m_part(d)
        {
            if (Q_UNLIKELY(isInline(d)))
                m_part = m_owned = partOfInline(d);
        }
        ~Part()
        {
            if (m_owned)
                deref(m_owned);
        }
        LuaValuePrivate *operator->() const { return m_part; }
        operator LuaValuePrivate *() const & { return m_part; }
        // The part of a temporary Part would be gone by the next statement.
        operator LuaValuePrivate *() const && = delete;

    private:
        Q_DISABLE_COPY(Part)
        LuaValuePrivate *m_part;
        LuaValuePrivate *m_owned = nullptr;
    };
    static Part get(const LuaValue &value) { return Part(value.d); }

    // Host-made booleans, ints and the doubles whose three lowest bits are clear (every integer
    // up to 2^50, halves and quarters) live in the handle itself, where the lowest bit, which no
    // private part's address has, tells them: making, copying and dropping them allocates
    // nothing. They have no engine. What needs more of such a value than its pushing and
    // validity asks get() for a private part.
    enum InlineTag : quintptr { InlineDouble = 1, InlineInt = 3, InlineBool = 5, InlineTagMask = 7 };
    static bool isInline(const LuaValuePrivate *d) { return quintptr(d) & 1; }
    static LuaValuePrivate *inlineValue(quint64 payload, InlineTag tag)
    {
        return reinterpret_cast<LuaValuePrivate *>(quintptr(payload | tag));
    }
    // Null when this build's handles are too narrow for inline values.
    static LuaValuePrivate *inlineInt(int value)
    {
        return sizeof(quintptr) < 8 ? nullptr : inlineValue(quint64(quint32(value)) << 32, InlineInt);
    }
    static LuaValuePrivate *inlineBool(bool value)
    {
        return sizeof(quintptr) < 8 ? nullptr : inlineValue(quint64(value) << 32, InlineBool);
    }
    // Also null for a double whose lowest bits are taken.
    static LuaValuePrivate *inlineDouble(double value)
    {
        quint64 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return sizeof(quintptr) < 8 || (bits & InlineTagMask) ? nullptr : inlineValue(bits, InlineDouble);
    }
    // What an inline value holds, by its tag.
    static InlineTag inlineTag(const LuaValuePrivate *d) { return InlineTag(quintptr(d) & InlineTagMask); }
    static int inlineIntOf(const LuaValuePrivate *d) { return qint32(quint64(quintptr(d)) >> 32); }
    static bool inlineBoolOf(const LuaValuePrivate *d) { return quint64(quintptr(d)) >> 32; }
    static double inlineDoubleOf(const LuaValuePrivate *d)
    {
        const quint64 bits = quintptr(d) & ~quintptr(InlineTagMask);
        double number;
        std::memcpy(&number, &bits, sizeof(number));
        return number;
    }
    // [-0, +1] Pushes an inline value; never raises.
    static void pushInline(lua_State *state, const LuaValuePrivate *d)
    {
        switch (inlineTag(d)) {
        case InlineInt:
            lua_pushnumber(state, inlineIntOf(d));
            break;
        case InlineBool:
            lua_pushboolean(state, inlineBoolOf(d));
            break;
        default:
            lua_pushnumber(state, inlineDoubleOf(d));
            break;
        }
    }
    // Whether the value is a plain double, which is then in `number`: what scripts hand over
    // above all, read without a part made for an inline value.
    static bool heldDouble(const LuaValue &value, double *number)
    {
        const LuaValuePrivate *d = value.d;
        if (isInline(d)) {
            if (inlineTag(d) != InlineDouble)
                return false;
            *number = inlineDoubleOf(d);
            return true;
        }
        if (d->m_kind != Variant || !d->m_variant || d->m_heldType != QMetaType::Double)
            return false;
        *number = d->m_held.number;
        return true;
    }
    // [-0, +1] Pushes the value as push() does, without a private part for an inline value.
    static void push(LuaContext *context, const LuaValue &value);
    // LuaValue::isValid(), without a call for an inline value, which is always valid.
    static bool isValid(const LuaValue &value) { return isInline(value.d) || value.isValid(); }
    // Whether `value` is a Lua object of another engine than `owner`'s (or of a destroyed one),
    // which a table of `owner` refuses.
    static bool isForeignReference(const LuaValue &value, const LuaValuePrivate *owner)
    {
        const LuaValuePrivate *v = value.d;
        return !isInline(v) && v->m_kind == Referenced && (!v->m_engine || v->m_engine.data() != owner->m_engine.data());
    }
    // Whether pushing the value can neither allocate nor raise, as pushesWithoutAllocating().
    static bool pushesWithoutAllocating(const LuaValue &value)
    {
        return isInline(value.d) || value.d->pushesWithoutAllocating();
    }

    // Copies of a value share its private part, which is released with the last of them. Every
    // invalid value shares one static part that nothing counts: making, copying and moving
    // from values that hold nothing allocates nothing.
    // It is told by its address, which needs no initialisation: values made by static
    // initialisers of any library are safe.
    static LuaValuePrivate *invalid() { return &s_invalid; }
    // Whether the value has the shared invalid part: it holds nothing, and asking costs a compare.
    static bool holdsNothing(const LuaValue &value) { return value.d == &s_invalid; }
    // A holder more, or one less, of a handle's part: inline values and the invalid part have
    // none to count.
    static void ref(LuaValuePrivate *d)
    {
        if (!isInline(d) && d != &s_invalid)
            d->m_refCount.ref();
    }
    // Drops a holder of the part, releasing and deleting it with the last one.
    static void deref(LuaValuePrivate *d)
    {
        if (!isInline(d) && d != &s_invalid && !d->m_refCount.deref()) {
            d->release();
            delete d;
        }
    }
    // The private part of a value that is being made, to fill in: its own, where it still
    // has the static invalid one.
    static LuaValuePrivate *ownPart(LuaValue &value);
    // The part of `kept` for the invalid `value` to share, when `kept` alone holds it and it is
    // a plain number's: its number may then change. Null otherwise.
    static LuaValuePrivate *retake(const LuaValue &kept, LuaValue *value)
    {
        LuaValuePrivate *d = kept.d;
        if (isInline(d) || d == &s_invalid || d->m_refCount.loadRelaxed() != 1 || d->m_heldType != QMetaType::Double)
            return nullptr;
        d->m_refCount.ref();
        value->d = d;
        return d;
    }
    // Makes the value invalid; a value that is invalid already costs a compare.
    static void clear(LuaValue &value)
    {
        if (value.d != &s_invalid) {
            LuaValuePrivate *old = value.d;
            value.d = &s_invalid;
            deref(old);
        }
    }

    // [-0, +0] Both drop what the value holds, its reference in the value table too; never raise.
    void release()
    {
        if (m_kind != Invalid)
            releaseHeld();
    }
    void releaseHeld();

    // [-0, +1] Pushes the value onto the context's stack; a referenced value of another (or a
    // destroyed) engine is pushed as nil, since its reference means nothing there. Pushing a
    // string allocates: callers run inside a protected region.
    void push(LuaContext *context) const;

    // Whether push() can neither allocate nor raise: nil, references, booleans and numbers.
    bool pushesWithoutAllocating() const
    {
        return m_kind != Variant || !m_variant || MirtalunePrivate::pushesPlainly(m_heldType);
    }

    // [-0, +0] The engine record behind a referenced full userdata, or null. Never raises.
    MirtalunePrivate::UserDataRecord *userData(LuaContext *context = nullptr) const;
    // [-0, +0] The metatable as a referenced table value, or an invalid value. Never raises.
    LuaValue metatable(LuaContext *context = nullptr) const;
    // [-0, +0] The table as a QVariantMap, tables within it converted too; never raises.
    QVariant tableToMap() const;

    // [-0, +0] The Lua type of a referenced value of a live engine, else LUA_TNONE. Never raises.
    int referencedType() const;

    // The engine's private part while its Lua state is open, else null.
    LuaEnginePrivate *liveEngine() const;

    union {
        int m_ref;
        QVariant *m_variant = nullptr;
    };
    QAtomicInt m_refCount = 1;
    // The held variant's type, and the double, int or bool it holds; see holdVariant.
    int m_heldType = QMetaType::UnknownType;
    static LuaValuePrivate s_invalid;
    MirtalunePrivate::EnginePointer m_engine;
    Kind m_kind = Invalid;
    union HeldNumber {
        double number;
        int integer;
        bool boolean;
    } m_held;
    alignas(QVariant) char m_heldVariant[sizeof(QVariant)];

private:
    // Notes the type of the variant just made, and the number it holds.
    void noteHeldType();
    // The private part that the inline value `d` stands for, made anew.
    static LuaValuePrivate *partOfInline(const LuaValuePrivate *d);
};

namespace MirtalunePrivate {

// [-0, +0] Reads the value at `index` of the context's stack; the stack is left as it was. Reading
// a table, function, userdata or thread stores a reference, which allocates: only such reads need
// a protected region.
LuaValue valueFromStack(LuaContext *context, int index);
// [-0, +0] The same for a value whose Lua type `type` the caller has asked for already.
LuaValue valueFromStack(LuaContext *context, int index, int type);

// Whether valueFromStack reads a value of Lua type `type` without allocating.
inline bool readsWithoutAllocating(int type)
{
    return type != LUA_TTABLE && type != LUA_TFUNCTION && type != LUA_TUSERDATA
        && type != LUA_TLIGHTUSERDATA && type != LUA_TTHREAD;
}

// [-0, +0] Whether valueFromStack reads the value at `index` without allocating.
inline bool readsWithoutAllocating(lua_State *state, int index)
{
    return readsWithoutAllocating(lua_type(state, index));
}

// The host form of a Lua string: the QString it encodes when its bytes are UTF-8 that encodes
// back to the very same bytes (NUL characters included), else the bytes as a QByteArray.
QVariant stringVariant(const char *bytes, size_t size);

// [-0, +0] What valueFromStack(...).toVariant() gives for a value that reads without allocating
// (nil, boolean, number, string, or no value), without making the value.
QVariant plainVariantAt(lua_State *state, int index);

// [-0, +0] A Lua number at `index` as a QVariant of `type` (int or double), exactly as converting
// plainVariantAt's double would give it; false, leaving `result` alone, for anything else.
// Calls and property writes mostly pass numbers, and QVariant's conversion is their dearest step.
bool plainNumberAs(lua_State *state, int index, int type, QVariant *result);

// `number` as QVariant converts a double to int (qRound64), when it lies inside int's range;
// false outside it, or for NaN, whose wrap-around is left to QVariant.
inline bool roundsToInt(double number, int *result)
{
    if (!(number > -2147483648.5 && number < 2147483647.5))
        return false;
    *result = int(qRound64(number));
    return true;
}

// Whether `type` is one of the integer types that parameters and properties take numbers as.
inline bool isIntegerType(int type)
{
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

template <typename T>
inline bool roundsInto(double number)
{
    // Half a unit past an end rounds out of the range. As doubles, the ends of the 64-bit types
    // are powers of two (the upper one just past the type), to which adding a half changes
    // nothing: the lower end itself is then let in by the comparison for equality.
    const double low = double(std::numeric_limits<T>::lowest());
    const double high = double(std::numeric_limits<T>::max());
    return (number > low - 0.5 || number == low) && number < high + 0.5;
}

// Whether `number`, rounded as QVariant converts a double, lies inside the range of the integer
// type `type`; false for NaN, the infinities and other types. Outside, Qt's conversion would
// wrap the number around, or not be defined at all.
inline bool roundsIntoType(double number, int type)
{
    switch (type) {
    case QMetaType::Int: return roundsInto<int>(number);
    case QMetaType::UInt: return roundsInto<uint>(number);
    case QMetaType::LongLong: return roundsInto<qlonglong>(number);
    case QMetaType::ULongLong: return roundsInto<qulonglong>(number);
    case QMetaType::Long: return roundsInto<long>(number);
    case QMetaType::ULong: return roundsInto<ulong>(number);
    case QMetaType::Short: return roundsInto<short>(number);
    case QMetaType::UShort: return roundsInto<ushort>(number);
    case QMetaType::Char: return roundsInto<char>(number);
    case QMetaType::SChar: return roundsInto<signed char>(number);
    case QMetaType::UChar: return roundsInto<uchar>(number);
    default: return false;
    }
}

// [-0, +(1|0)] Pushes a value of the usual types (int, double, bool) straight from its storage,
// as pushVariant would push it; false, pushing nothing, for every other type.
inline bool pushPlainData(lua_State *state, int type, const void *data)
{
    switch (type) {
    case QMetaType::Double:
        lua_pushnumber(state, *static_cast<const double *>(data));
        return true;
    case QMetaType::Int:
        lua_pushnumber(state, *static_cast<const int *>(data));
        return true;
    case QMetaType::Bool:
        lua_pushboolean(state, *static_cast<const bool *>(data));
        return true;
    default:
        return false;
    }
}

// [-0, +1] Pushes what a Variant value holding `variant` pushes: booleans, numbers (enumerations
// and flags too) and strings (QString as UTF-8, QByteArray and Lua strings byte for byte, QChar
// as one character), containers as new tables (lists as sequences, maps by their keys' text,
// recursively), objects as wrappers with `options` and the ownership the host set for them (host
// ownership unless it said otherwise), a LuaValue as itself, and anything else as an opaque
// variant. An invalid variant and a null object become nil. Allocates for everything that
// pushesPlainly() refuses: callers run inside a protected region. Containers nested deeper than
// HostConversion::MaxNesting, and maps with two keys of one text, raise (with a warning).
void pushVariant(lua_State *state, const QVariant &variant, LuaEngine::QObjectWrapOptions options = {});

// [-0, +1] Pushes nil for a value whose type Qt does not know, with the warning "Unknown value
// type" naming the type and what carried it (`property 'size'`, say).
void pushUnknownValue(lua_State *state, const QByteArray &typeName, const QByteArray &carrier);

// Whether a table converts to a QVariant of this type (variantAt): the list and map types of
// Qt's variants, lists, vectors and std::vectors of the usual element types and of object
// pointers, maps and hashes (by string) of the usual element types, and under Qt 6 every
// sequential container that the meta-type system knows.
bool isContainerType(int typeId);

// How a table converts to a container type other than Qt's variant lists and maps.
struct ContainerBuilder
{
    int typeId;
    bool isMap;
    int elementTypeId;
    // Builds the container of `typeId` from elements already converted to the element type;
    // an invalid variant when the container would not hold them all.
    QVariant (*fromList)(int typeId, const QVariantList &items);
    QVariant (*fromMap)(const QVariantMap &items);
};
// False for types that no builder makes.
bool containerBuilder(int typeId, ContainerBuilder *builder);
// Registers those container types with Qt, which knows a type by name only once it is
// registered: a method's parameter of such a type is unknown to Qt until then.
void registerContainerTypes();
// A method's parameter (or, for -1, return) type, after registering the container types if
// Qt did not know it.
int registeredMethodTypeOf(const QMetaMethod &method, int index);
inline int methodTypeOf(const QMetaMethod &method, int index)
{
    const int type = index < 0 ? method.returnType() : method.parameterType(index);
    return type != QMetaType::UnknownType ? type : registeredMethodTypeOf(method, index);
}

// [-0, +0] Reads the value at `index` of the context's stack as a QVariant of `type`, as a
// parameter or a property of that type receives it: strings byte for byte into QByteArray, as
// UTF-8 into QString, a one-character string into QChar; a table into a list type when it is a
// sequence (keys 1..n) whose elements convert, into a map type when its keys are strings or
// numbers. Elements convert recursively, a nested table to a QVariantList when it is a sequence
// with elements, else to a QVariantMap. False, leaving `result` alone, when the value does not
// fit. Runs no Lua code and allocates nothing in Lua, but in a run that must stop midway (the
// engine interrupted, the budget spent) raises that error, as the count hook would.
bool variantAt(LuaContext *context, int index, int type, QVariant *result);

// [-0, +0] A value other than a table or a string as toVariant() gives it: a wrapper's object,
// a variant's copy, an invalid variant for other userdata, the plain value otherwise.
QVariant scalarAt(LuaEnginePrivate *engine, lua_State *state, int index);

// One conversion of Lua data into host values (variantAt, toVariant, toVariantList). Each
// distinct Lua string becomes one QString or QByteArray, which every further reference to it
// shares, and the host-side size of what the conversion makes, estimated on the high side, is
// held to the room that the engine's memory cap leaves: what a script hands the host weighs as
// much as what Lua holds for it. A conversion that cannot be made whole (nested too deeply, a
// table within itself, two keys with one text, past the cap) fails; none is cut short.
// Runs no Lua code and allocates nothing in Lua but stack room, so no collection step runs and
// the strings it has seen stay where they are. In a run its elements count against the budget
// (ScriptLimits::chargeElements), and a run that must stop fails it midway.
class HostConversion
{
public:
    // Tables are walked by recursion on the C stack.
    static const int MaxNesting = 200;
    // Stopped: the run is interrupted or has spent its budget; the caller raises that error
    // (ScriptLimits::raiseStop).
    enum Failure { Misfit, TooDeep, ContainsItself, KeysReadAlike, PastMemoryCap, Stopped };

    HostConversion(LuaEnginePrivate *engine, lua_State *state);
    // Charges the elements counted since the last check.
    ~HostConversion();

    // [-0, +0] The string at `index` as stringVariant reads it; false past the cap.
    bool string(int index, QVariant *result);
    // [-0, +0] The text of the string at `index` as a map key (its bytes read as UTF-8); false
    // past the cap.
    bool keyText(int index, QString *text);
    // Counts an element, a string of `size` bytes that one of them became (a typed conversion's
    // copy, say) or a container; false past the cap, or for an element that finds the run stopped.
    bool chargeElement() { return (--m_uncheckedElements > 0 || checkRun()) && charge(ElementCost); }
    bool chargeString(qint64 size) { return charge(2 * size + StringCost); }
    bool chargeContainer() { return charge(ContainerCost); }
    // [-0, +0] Marks the table at `index` open, with room on the stack for reading it; false for
    // one already open or past MaxNesting.
    bool enter(int index);
    // Closes the table opened last; returns how many levels it and the tables within it take.
    int leave();
    // Whether a table converted before, of `height` levels, fits where the conversion is: a
    // table shared by two places is as deep as the deeper of them makes it.
    bool reuse(int height);
    // Adds the entry to `map`; false, for a key that another entry's text already took.
    bool insert(QVariantMap *map, const QString &key, const QVariant &value);
    // Logs why the conversion failed, unless the value merely did not fit the type asked for.
    void warnOfFailure() const;

    LuaEnginePrivate *const engine;
    lua_State *const state;
    Failure failure = Misfit;

private:
    // What Qt takes, beside the characters: a QVariant in a list or a map node with its key, and
    // its copy in a typed container made from it; a string's header and our note of it; a list
    // or a map of its own.
    static const qint64 ElementCost = 128;
    static const qint64 StringCost = 64;
    static const qint64 ContainerCost = 64;

    Q_DISABLE_COPY(HostConversion)

    bool charge(qint64 bytes);
    // Charges the elements of the last check interval to the run; false if it must stop.
    bool checkRun();

    // Elements left until the next check.
    int m_uncheckedElements = ScriptLimits::ElementCheckInterval;
    // The room the cap leaves, or -1 without a cap.
    qint64 m_room;
    qint64 m_used = 0;
    QHash<const char *, QVariant> m_strings;
    QHash<const char *, QString> m_keys;
    // The tables open, each with the deepest level that the conversion had reached in the
    // tables around it before it opened; m_deepest is the deepest level reached in the innermost.
    struct OpenTable
    {
        const void *identity;
        int outerDeepest;
    };
    QVarLengthArray<OpenTable, 16> m_open;
    int m_deepest = 0;
    QString m_clashingKey;
};

// Qt's text form of a value: ISO 8601 for dates and times, the text a QVariant converts to
// where there is one, else the QDebug form ("QVariant(QPoint, QPoint(1,2))").
QString variantText(const QVariant &value);

// [-1, +1] The __tostring of variant records (the engine pointer in upvalue 1): variantText of the
// variant. May raise out of memory.
int variantToString(lua_State *state);

// A Variant value without engine holding a copy of `value`.
LuaValue makeVariantValue(const QVariant &value);

} // namespace MirtalunePrivate

#endif // LUAVALUE_P_H
