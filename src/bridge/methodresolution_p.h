#ifndef METHODRESOLUTION_P_H
#define METHODRESOLUTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "userdatarecord_p.h"

#include <QtCore/qbytearray.h>

class LuaContext;
class QObject;

// Chooses one of `methods` for the call on the context's stack (method object, "this", then the
// arguments) and invokes it on `target`. Returns the message of the Lua error to raise, or an
// empty array; `result` receives the return value (invalid for void), which reaches the script
// as the engine's variant conversion of it would.
QByteArray resolveAndCall(QVariant *result, LuaContext *context, QObject *target,
                          const MethodList &methods);

#endif // METHODRESOLUTION_P_H
