#ifndef HANDOVER_P_H
#define HANDOVER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

// Qt hands an object to another thread under locks of its own (a connection made in one
// thread is called in another), built on futexes that ThreadSanitizer cannot see. These mark
// such a hand-over where our code relies on it, so that the tool sees the order that Qt
// guarantees; in other builds they are nothing.
#include "../compat/platform_p.h"

#ifdef MIRTALUNE_THREAD_SANITIZER
#  include <sanitizer/tsan_interface.h>
#endif

namespace MirtalunePrivate {

#ifdef MIRTALUNE_THREAD_SANITIZER
inline void markHandedOver(const void *object) { __tsan_release(const_cast<void *>(object)); }
inline void markTakenOver(const void *object) { __tsan_acquire(const_cast<void *>(object)); }
#else
inline void markHandedOver(const void *) {}
inline void markTakenOver(const void *) {}
#endif

} // namespace MirtalunePrivate

#endif // HANDOVER_P_H
