// <windows.h> as every Windows-only file includes it: without the parts of the API
// that nothing here uses (which also keeps the old winsock.h out, so winsock2.h may
// follow), without the min and max macros that break std::min and std::max, and
// with the wide (UTF-16) form of every API whose name has two.
// Only Windows-only files (the *_windows.cpp, *_winhttp.cpp and *_bcrypt.cpp files,
// the Windows test programs and the stand-in runtime) include this header; they
// include it before any other Windows header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
