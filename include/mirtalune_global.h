#ifndef MIRTALUNE_GLOBAL_H
#define MIRTALUNE_GLOBAL_H

#include <QtCore/qglobal.h>

/*!
    \file mirtalune_global.h
    \brief The library's export macro.
*/

/*!
    \def MIRTALUNE_EXPORT
    Marks the classes and functions that the shared library exports. The library's own build
    defines \c MIRTALUNE_LIBRARY; host code includes the headers without it and imports them.
*/
#if defined(MIRTALUNE_LIBRARY)
#  define MIRTALUNE_EXPORT Q_DECL_EXPORT
#else
#  define MIRTALUNE_EXPORT Q_DECL_IMPORT
#endif

#endif // MIRTALUNE_GLOBAL_H
