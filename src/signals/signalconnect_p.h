#ifndef SIGNALCONNECT_P_H
#define SIGNALCONNECT_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

namespace MirtalunePrivate {

// [-n, +0] The "connect" and "disconnect" members of method objects, which find their engine through
// the state (engineOf); their upvalue only makes each read a closure of its own. Both
// raise for an ambiguous signal or method (a method with its clones is one); connect also for
// what is no signal, for a method of a class that the receiver is not, and for a direct
// connection that no candidate of the method can take.
int signalConnect(lua_State *state);
int signalDisconnect(lua_State *state);

} // namespace MirtalunePrivate

#endif // SIGNALCONNECT_P_H
