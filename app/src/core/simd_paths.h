#pragma once

namespace kestrova {

// Whether the coders may take their vector paths. With KESTROVA_PORTABLE_SIMD=1 in the environment
// they take only their portable loops, as a build for a processor without those instructions does:
// on x86 those loops otherwise see only the last few bytes of a text, so the tests and the fuzz
// targets run once more with it set. Read once, at the first use.
bool vectorPathsAllowed();

} // namespace kestrova
