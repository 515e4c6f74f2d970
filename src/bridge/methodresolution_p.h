#ifndef METHODRESOLUTION_P_H
#define METHODRESOLUTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "scripterror_p.h"
#include "userdatarecord_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qvariant.h>

#include <lua.hpp>

class LuaEnginePrivate;
class QObject;

namespace MirtalunePrivate {

class CallContext;

// Storage for a value that crosses a method call: int, double and bool in place, which is how
// nearly every call passes them, and every other type in a variant.
union PlainValue {
    int i;
    double d;
    bool b;
};

struct CallValue
{
    // QMetaType::Int, Double or Bool when the value lies in `plain`; else it is `variant`.
    int plainType = QMetaType::UnknownType;
    PlainValue plain = {};
    QVariant variant;

    bool isValid() const { return plainType != QMetaType::UnknownType || variant.isValid(); }
    // [-0, +1] Pushes the value as the engine's variant conversion of it would, objects as
    // wrappers with `options`.
    void push(lua_State *state, LuaEngine::QObjectWrapOptions options) const;
};

// [-0, +(0|1)] Chooses one of `methods` for the call on the call's stack (method object, "this",
// then the arguments) and invokes it on `target`; `result` receives the return value (invalid
// for void). Reports the message to raise for a call that cannot be made or failed, or the value
// on top for a C++ exception of the method. May raise out of memory, and passes on a Lua error
// that escapes the method.
ScriptError resolveAndCall(CallValue *result, LuaEnginePrivate *d, const CallContext &call, QObject *target,
                           const MethodCandidates &methods);

// [-0, +(0|1)] Invokes the method of this plain signature on `target`, as resolveAndCall would,
// when every argument passes to its parameter in place, and reports in `error` what
// resolveAndCall would return; false, calling nothing, when one does not, for resolveAndCall to
// convert. Passes on a Lua error that escapes the method.
bool invokePlain(CallValue *result, ScriptError *error, const CallContext &call, QObject *target,
                 const PlainSignature &signature);

// Stores `number` in `storage` as an int or double parameter or property takes it, converted as
// QVariant converts a double, and points at it; null for other types and for numbers that do not
// fit.
inline void *storePlainNumber(double number, int type, PlainValue *storage)
{
    if (type == QMetaType::Double) {
        storage->d = number;
        return &storage->d;
    }
    if (type == QMetaType::Int && roundsToInt(number, &storage->i))
        return &storage->i;
    return nullptr;
}

// The plain signature of `method`, not plain when it has another.
PlainSignature plainSignatureOf(const QMetaMethod &method);

} // namespace MirtalunePrivate

#endif // METHODRESOLUTION_P_H
