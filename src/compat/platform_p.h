#ifndef PLATFORM_P_H
#define PLATFORM_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

// What the library asks of the compiler and the system beyond standard C++ and Qt, in one
// place: the rest of the code names these and no compiler or system feature itself.

#include <QtCore/qglobal.h>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

// Whether ThreadSanitizer instruments this build: GCC says so by a macro, Clang by a feature.
#if defined(__SANITIZE_THREAD__)
#  define MIRTALUNE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define MIRTALUNE_THREAD_SANITIZER 1
#  endif
#endif

#if !defined(Q_CC_GNU) && !defined(Q_CC_CLANG)
#  error "Mirtalune needs GCC or Clang: it reads the address of the running frame."
#endif

// The address of the calling function's frame: nested calls of one thread have ever lower ones
// on the usual downward-growing stacks, which is how a slot call knows the calls it returns past.
#define MIRTALUNE_FRAME_ADDRESS() __builtin_frame_address(0)

// A thread-local variable of the library itself, which is never loaded with dlopen() after a
// thread started: the initial-exec model spares each access a call into the dynamic loader.
#define MIRTALUNE_INITIAL_EXEC_TLS __attribute__((tls_model("initial-exec")))

namespace MirtalunePrivate {

namespace Platform {

// Whether `address` lies in a binary that the dynamic loader mapped (the program or a shared
// library), rather than on the heap or a stack. False where the system cannot tell.
inline bool isInLoadedBinary(const void *address)
{
#if defined(Q_OS_UNIX)
    Dl_info info;
    return dladdr(address, &info) != 0;
#else
    Q_UNUSED(address);
    return false;
#endif
}

} // namespace Platform

} // namespace MirtalunePrivate

#endif // PLATFORM_P_H
