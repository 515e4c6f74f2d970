#ifndef OBJECTWRAPPERS_P_H
#define OBJECTWRAPPERS_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qpointer.h>

#include <lua.hpp>

class LuaContext;
class LuaEnginePrivate;

namespace MirtalunePrivate {

struct UserDataRecord;

// An engine has one wrapper per object and set of wrap options, whichever way the object reaches
// its scripts, so that a wrapper keeps its fields, compares equal to itself and serves as a table
// key. The wrappers sit in weak tables of the registry, one per set of options, by the object's
// address; an entry whose wrapper guards no live object (its object died, and another may have
// taken the address) is replaced. Lua clears a weak entry before it finalises the wrapper, so a
// new wrapper may be made while the old one still waits for its __gc: whether a wrapper is the
// last one is asked of these tables when it is released, never counted.

// [-0, +1] Pushes the engine's wrapper of `object` under `options`, made if there is none. A null
// object gets a wrapper of its own, which stands for nothing. May raise out of memory.
void pushWrapper(LuaEnginePrivate *d, LuaContext *context, const QPointer<QObject> &object, quint16 options);

// [-0, +0] Whether the engine has a wrapper of `object` besides `record` (null for none) that
// still guards it. Never raises. False without a state, which has no wrappers; true without the
// stack space to look, so that an object a script may still hold is never deleted on a guess.
bool hasOtherWrapper(LuaEnginePrivate *d, lua_State *state, const QObject *object, const UserDataRecord *record);

// [-0, +0] Replaces the wrapper tables and the hold by copies of their live entries: Lua never
// shrinks a table whose entries it clears, so a peak of wrappers would keep its room for ever.
// For after a full collection. May raise out of memory.
void compactWrapperTables(lua_State *state);

// A wrapper with fields is held while its object lives, reachable or not, so that `a.b.c = v`
// keeps `v`: unless the engine may delete the object (EngineOwnership, ParentOrEngineOwnership),
// where collecting the wrapper is what deletes it and holding it would keep it for ever. Each
// collection cycle while anything is held lets go of the wrappers whose objects died, so that
// their fields are collected; objects may die on any thread, and only this sweep, on the
// engine's, notices.

// [-0, +0] Holds the wrapper at `index`, whose record is `record`, or lets it go, as its fields
// and its object's ownership say. May raise out of memory when it holds.
void updateFieldHold(LuaEnginePrivate *d, lua_State *state, int index, UserDataRecord *record);

// [-0, +0] Updates the holds of the wrappers of `object` with fields, once its ownership has
// changed. May raise out of memory.
void updateFieldHolds(LuaEnginePrivate *d, lua_State *state, const QObject *object);

} // namespace MirtalunePrivate

#endif // OBJECTWRAPPERS_P_H
