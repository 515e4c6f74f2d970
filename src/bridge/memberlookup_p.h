#ifndef MEMBERLOOKUP_P_H
#define MEMBERLOOKUP_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"
#include "userdatarecord_p.h"

#include <QtCore/qmetaobject.h>

#include <lua.hpp>

namespace MirtalunePrivate {

// Whether a wrapper of `object` with these options offers `method`, whatever the method's name:
// the rule by which lookup finds methods, which calls and direct connections through the method
// objects of other wrappers obey as well.
bool offersMethod(const QObject *object, LuaEngine::QObjectWrapOptions options, const QMetaMethod &method);

// The one method that `candidates` stand for, or null for real overloads: a single candidate, or
// a method followed by the clones that moc makes of it for its default arguments, which Qt
// connects as the method itself. For connect and disconnect they are one method.
const QMetaMethod *singleMethodOf(const MethodCandidates &candidates);

// Whether a wrapper with these options of an object of class `metaObject` offers its declared
// `property`: the rule by which reads, writes and pairs find properties. objectName and the other
// inherited ones go under HideInheritedProperties, and one declared SCRIPTABLE false always.
bool offersProperty(const QMetaObject *metaObject, LuaEngine::QObjectWrapOptions options,
                    const QMetaProperty &property);

// Whether these options hide any method that lookup finds under no options. Options only ever
// hide more, so a wrapper without these offers every method that any wrapper's lookup found.
inline bool hidesMethods(LuaEngine::QObjectWrapOptions options)
{
    return options & (LuaEngine::HideInheritedMethods | LuaEngine::HideSlots | LuaEngine::HideDeleteLater);
}

// [-2, +1] __index of records: a wrapper's members in the order script field, property, method,
// child by objectName, enumeration key, findChild and findChildren; a method object's fields and
// its connect and disconnect. Raises "Ambiguous method." for a field of an overloaded method
// object, unless its candidates are one method and its clones.
int objectIndex(lua_State *state);

// [-3, +0] __newindex of records: a declared (or, if asked for, dynamic) property of a wrapper,
// else a script field. May raise out of memory.
int objectNewIndex(lua_State *state);

} // namespace MirtalunePrivate

#endif // MEMBERLOOKUP_P_H
