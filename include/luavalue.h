#ifndef LUAVALUE_H
#define LUAVALUE_H

#include "mirtalune_global.h"

#include <QtCore/qdebug.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>

#include <initializer_list>

class LuaEngine;
class LuaValuePrivate;
class QObject;

/*!
    \file luavalue.h
    \brief The LuaValue class and its debug stream operator.
*/

/*!
    \class LuaValue
    \brief A handle on one script value.

    A LuaValue is one of four things: nothing (an invalid value, as the default constructor
    makes), an engine's \c nil (a null value, see LuaEngine::nullValue()), a Lua object that the
    engine keeps alive for as long as a LuaValue refers to it (table, function, userdata,
    thread), or a plain value held on the host side in a QVariant (a boolean, a number or a
    string, as the constructors make and as scripts hand such values over).

    Values are cheap to copy; a copy of a Lua object refers to the same object. The guide page
    "Values in both directions" lists how each Lua value converts to a QVariant and back.

    Once its engine is destroyed, a value that refers to a Lua object becomes invalid: every
    reader returns its neutral result (\c false, \c 0, an empty string, an invalid value) and
    writes change nothing. Plain values do not depend on an engine.

    \par Threads
    A value belongs to the thread of its engine: copy, read and destroy it there only.

    \code
    LuaValue t = engine.evaluate("return { a = 1, b = { c = true } }").value(0);
    QVariantMap map = t.toVariant().toMap();   // {"a": 1.0, "b": {"c": true}}
    engine.globalTable().setProperty("limit", LuaValue(10));
    \endcode
*/
class MIRTALUNE_EXPORT LuaValue
{
public:
    //! Constructs an invalid value: nothing, not even \c nil. As a result, it gives a script no value.
    LuaValue();
    //! Constructs a plain boolean.
    LuaValue(bool value);
    //! Constructs a plain number.
    LuaValue(int value);
    //! Constructs a plain number.
    LuaValue(unsigned int value);
    /*!
        Constructs a plain number. 64-bit integers reach Lua as numbers, doubles: beyond 2^53
        they lose precision there; toVariant() gives the \c qlonglong back unchanged.
    */
    LuaValue(qint64 value);
    //! Constructs a plain number; as with the \c qint64 constructor, Lua sees a double.
    LuaValue(quint64 value);
    //! Constructs a plain number.
    LuaValue(double value);
    //! Constructs a plain string from the UTF-8 text \a value; a null pointer gives an empty string.
    LuaValue(const char *value);
    //! Constructs a plain string; Lua receives its UTF-8, NUL characters included.
    LuaValue(const QString &value);
    //! Constructs a plain string from Latin-1 text.
    LuaValue(const QLatin1String &value);
    //! Constructs a plain string of exactly these bytes, NUL bytes included.
    LuaValue(const QByteArray &value);
    /*!
        Constructs a copy of \a other. A copy of a Lua object refers to the same object; when its
        engine has no memory left to keep one more reference, the copy is invalid.
    */
    LuaValue(const LuaValue &other);
    //! Constructs a value that takes over \a other, which is left invalid.
    LuaValue(LuaValue &&other);
    //! Destroys the handle; a Lua object it referred to may then be collected.
    ~LuaValue();

    //! Makes this value a copy of \a other, as the copy constructor does.
    LuaValue &operator=(const LuaValue &other);
    //! Takes over \a other, which is left invalid.
    LuaValue &operator=(LuaValue &&other);
    //! Swaps this value with \a other; this never fails.
    void swap(LuaValue &other) noexcept { qSwap(d, other.d); }

    /*!
        Returns \c true for a null value, a plain value that holds something, and a Lua object
        that still exists. Returns \c false for a default-constructed value, a value whose engine
        is gone, and a wrapper or method object whose QObject the host has deleted.
    */
    bool isValid() const;
    //! Returns \c true if this is an engine's \c nil (see LuaEngine::nullValue()).
    bool isNull() const;
    /*!
        Returns the engine this value belongs to, or \c nullptr for a plain value made on the
        host side, an invalid value, or a value whose engine has been destroyed.
    */
    LuaEngine *engine() const;

    //! Returns \c true for a plain value that converts to \c bool (booleans, and also numbers and strings as QVariant converts them).
    bool isBool() const;
    //! Returns \c true for a plain string, whether it holds a QString or bytes (a QByteArray).
    bool isString() const;
    /*!
        Returns \c true for a plain number, and for a plain string that Lua reads as a number
        (\c "0x10", \c " 1e3 "), as \c lua_isnumber does.
    */
    bool isNumber() const;
    //! Returns \c true for a wrapper of a QObject that still exists, or a plain value holding a QObject pointer.
    bool isQObject() const;
    //! Returns \c true for a variant userdata, made by LuaEngine::newVariant() or reaching Lua from the host.
    bool isVariant() const;
    //! Returns \c true for a Lua table; \c false once the engine is gone.
    bool isTable() const;
    //! Same as isTable().
    bool isObject() const;

    /*!
        Returns a plain value's text (a string's bytes decoded as UTF-8, all of them; a number as
        QVariant writes it). A table gives \c "LuaTable" and any other Lua object \c "LuaRef";
        invalid and null values, and values of a destroyed engine, give an empty string. For the
        text a script's \c tostring would give, use LuaEngine::describe().
    */
    QString toString() const;
    /*!
        Returns a plain value as QVariant converts it to \c bool. Any other value is \c true when
        toString() is not empty: Lua objects of a live engine are \c true, null and invalid
        values \c false.
    */
    bool toBool() const;
    /*!
        Returns a plain number, or a plain string read as Lua reads it (\c "0x10" is 16).
        Returns 0 for anything else, including strings that are no number.
    */
    double toDouble() const;
    /*!
        Returns toDouble() rounded as QVariant converts a double to \c int; 0 for values that are
        no number.
    */
    int toInteger() const;
    //! Returns the wrapped QObject, or \c nullptr when the value wraps none or its object was deleted.
    QObject *toQObject() const;
    /*!
        Returns the value as a QVariant: a plain value as it is held, a table as a QVariantMap
        (nested tables nest), a wrapper as a \c QObject pointer, a variant userdata as its very
        QVariant. Functions, coroutines, null and invalid values give an invalid QVariant, and so
        does a table that cannot convert whole (two keys with the same text, a table within
        itself, more than 200 levels, more host memory than the memory cap leaves), with a
        warning in Qt's message log.
    */
    QVariant toVariant() const;
    /*!
        Returns a sequence table (exactly the keys 1..n) as its elements, each converted as
        toVariant() converts it; an empty list for any other value, including a table with
        holes or other keys, and for a sequence that cannot convert whole.
    */
    QVariantList toVariantList() const;

    /*!
        Returns \c true if this value equals \a other as Lua's \c == does: plain values compare
        their QVariants, Lua objects compare with their \c __eq metamethod, run protected (an
        error it raises gives \c false and leaves the error record alone). Values of different
        engines, or of different kinds (a plain value and a Lua object), are never equal; nor
        are invalid values.
    */
    bool equals(const LuaValue &other) const;

    /*!
        Returns the field \a name of this table or object, as a script's \c value[name] reads it
        (metamethods included, so a wrapper gives its property, method or child). Returns an
        invalid value when this is no Lua object, its engine is gone, or the read raises; the
        error record is left alone.
    */
    LuaValue property(const QString &name) const;
    /*!
        Returns the element \a index of this table, read raw (no metamethods). Returns an
        invalid value for anything that is no table.
    */
    LuaValue property(int index) const;
    /*!
        Sets the field \a name of this table or object to \a value, as a script's
        \c value[name] = v does (metamethods included); an invalid \a value removes the field.
        Nothing changes when this is no Lua object, its engine is gone, or the write raises.
        A \a value that is a Lua object of another engine is refused with a warning.
    */
    void setProperty(const QString &name, const LuaValue &value);
    /*!
        Sets the element \a index of this table to \a value, raw (no metamethods). Nothing
        changes for anything that is no table; a Lua object of another engine is refused with
        a warning.
    */
    void setProperty(int index, const LuaValue &value);
    //! Sets the field \a name to \c nil, as setProperty() with an invalid value does; always returns \c true.
    bool deleteProperty(const QString &name);
    //! Returns \c true if property() gives a valid value that is not \c nil.
    bool hasProperty(const QString &name) const;
    /*!
        Returns the data value that a native function was made with (see
        LuaEngine::newFunction()), or an invalid value for any other value.
    */
    LuaValue data() const;
    /*!
        Returns \c true for a Lua function, a native function, a method object, and a table
        whose metatable's \c __call leads to one of these (followed through up to 32 tables).
    */
    bool isCallable() const;
    /*!
        Calls this value with \a arguments and returns its results. The call runs under the
        engine's controls (interruption, instruction budget, memory cap), and counts as one
        top-level run unless it is made from inside one.

        When the call fails, the result is an empty list and the engine's error record
        (LuaEngine::uncaughtException() and the others) describes the failure; a call that
        succeeds leaves the record as it found it. An invalid value, or one whose engine is gone,
        returns an empty list and records nothing. Invalid arguments, and Lua objects of another
        engine, reach the function as \c nil.
    */
    QList<LuaValue> call(const QList<LuaValue> &arguments = QList<LuaValue>()) const;
    /*!
        \overload

        Calls this value with the arguments of a braced list, as in \c {f.call({ 1, "two" })},
        without making a list of them first.
    */
    QList<LuaValue> call(std::initializer_list<LuaValue> arguments) const;

private:
    Q_DECLARE_PRIVATE_D(d, LuaValue)
    LuaValuePrivate *d;
    friend class LuaValuePrivate;
};

/*!
    \relates LuaValue
    Writes \a value to \a debug in the library's debug form: \c LuaValue("text") for a string,
    \c LuaValue(2) for another plain value, \c LuaValue(Null), what \c tostring shows for a
    published object, method object, native function or variant (for instance
    \c LuaValue(Widget(0x55d0c8, name = "knob"))), \c LuaValue(Object) for any other Lua
    object, and \c LuaValue() for an invalid value.
*/
MIRTALUNE_EXPORT QDebug operator<<(QDebug debug, const LuaValue &value);

// A value is its private pointer, which nothing else points back at: lists of values keep
// them inline and move them as plain memory.
Q_DECLARE_TYPEINFO(LuaValue, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(LuaValue)

#endif // LUAVALUE_H
