#include "luavalue_p.h"

LuaValue makeVariantValue(const QVariant &value)
{
    LuaValue result;
    LuaValuePrivate *d = LuaValuePrivate::get(result);
    d->m_kind = LuaValuePrivate::Variant;
    d->holdVariant(value);
    return result;
}
