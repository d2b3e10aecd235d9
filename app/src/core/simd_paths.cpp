/*
 * Evaluates the environment check once, in a function-local static, and returns that cached answer
 * afterwards.
 */
#include "core/simd_paths.h"

#include <QtGlobal>

namespace kestrova {

bool vectorPathsAllowed()
{
    // An unset or non-numeric variable reads as 0, so vector paths stay allowed.
    static const bool allowed = qEnvironmentVariableIntValue("KESTROVA_PORTABLE_SIMD") != 1;
    return allowed;
}

} // namespace kestrova
