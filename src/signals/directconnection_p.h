#ifndef DIRECTCONNECTION_P_H
#define DIRECTCONNECTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

class QObject;

// Connections that scripts make from a signal straight to a slot of another object stay plain
// Qt connections (the slot sees its sender, a queued one runs in the receiver's thread), but a
// script can close them into a loop: a slot that emits the signal it is connected to recurses
// in Qt alone until the C stack overflows. Each such connection is bracketed by two guard slots
// that bound how deeply script-made connections nest on one thread; past the bound the sender's
// signals are blocked for the one slot call that would go deeper.

// Connects `sender`'s signal to `receiver`'s slot, guarded; the guard is a child of `owner`.
void connectDirectly(QObject *sender, int signalIndex, QObject *receiver, int slotIndex, QObject *owner);

// Removes the connections from `sender`'s signal to `receiver`'s slot (any slot when
// `slotIndex` is -1) and their guards.
void disconnectDirectly(QObject *sender, int signalIndex, QObject *receiver, int slotIndex);

#endif // DIRECTCONNECTION_P_H
