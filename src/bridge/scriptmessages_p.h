#ifndef SCRIPTMESSAGES_P_H
#define SCRIPTMESSAGES_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

namespace MirtalunePrivate {

// The messages that the object bridge and the signal functions raise into scripts, spelled
// exactly as scripts see them.
inline constexpr char InvalidThisMessage[] = "Invalid 'this' object.";
inline constexpr char AmbiguousMessage[] = "Ambiguous method.";
inline constexpr char IncompatibleMessage[] = "Incompatible parameters.";
inline constexpr char FailedCallMessage[] = "Failed to call function.";
inline constexpr char InvalidSignalMessage[] = "Received invalid signal object.";
// The signal's signature, then the methods tried, each as "slot take(double)".
inline constexpr char UnconnectableMessage[] = "Cannot connect signal %s to %s.";

} // namespace MirtalunePrivate

#endif // SCRIPTMESSAGES_P_H
