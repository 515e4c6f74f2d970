#include "luavalue_p.h"

LuaValue makeVariantValue(const QVariant &value)
{
    LuaValue result;
    LuaValuePrivate *d = LuaValuePrivate::get(result);
    d->m_kind = LuaValuePrivate::Variant;
    d->m_variant = LuaValuePrivate::newHeldVariant(value);
    return result;
}
