#ifndef MIRTALUNE_GLOBAL_H
#define MIRTALUNE_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(MIRTALUNE_LIBRARY)
#  define MIRTALUNE_EXPORT Q_DECL_EXPORT
#else
#  define MIRTALUNE_EXPORT Q_DECL_IMPORT
#endif

#endif // MIRTALUNE_GLOBAL_H
