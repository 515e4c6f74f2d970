/*
 * Wraps a QVariant as a LuaValue and renders variants as text, for host code directly and for Lua
 * through a C function that reads the variant from its first argument's record.
 */
#include "luavalue_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luaengine_p.h"

#include <QtCore/qdatetime.h>
#include <QtCore/qdebug.h>

namespace MirtalunePrivate {

LuaValue makeVariantValue(const QVariant &value)
{
    LuaValue result;
    LuaValuePrivate *d = LuaValuePrivate::ownPart(result);
    d->m_kind = LuaValuePrivate::Variant;
    d->holdVariant(value);
    return result;
}

QString variantText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime:
        return value.toTime().toString(Qt::ISODateWithMs);
    default:
        break;
    }
    // The conversion works in place, so it runs on a copy and leaves the caller's variant
    // untouched.
    QVariant text = value;
    if (value.canConvert<QString>() && QtCompat::convert(&text, QMetaType::QString))
        return text.toString();
    // Reached when the type has no string conversion or the conversion fails: QPoint(1, 2) becomes
    // "QVariant(QPoint, QPoint(1,2))".
    QString written;
    QDebug(&written).nospace() << value;
    return written;
}

int variantToString(lua_State *state)
{
    const UserDataRecord *record = recordAt(engineOf(state), state, 1);
    // A missing record, another kind or an absent variant falls back to an invalid QVariant.
    const QByteArray text = variantText(record && record->kind == VariantKind && record->variant
                                            ? *record->variant : QVariant()).toUtf8();
    // The explicit length keeps embedded NUL bytes.
    lua_pushlstring(state, text.constData(), size_t(text.size()));
    return 1;
}

} // namespace MirtalunePrivate
