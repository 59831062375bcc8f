/*
 * Makes the POSIX rules the default for callers naming no style.
 */
#include "base/paths.h"

namespace tq {

PathStyle NativePathStyle() { return PathStyle::Posix; }

}  // namespace tq
