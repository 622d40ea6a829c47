// What a test does when something it needs from the machine is missing (a CPU feature,
// a locale, a tool). On a developer's machine it reports a GTest skip, which CTest counts
// as skipped; in CI, where scripts/install-deps.sh provides everything, it fails.
// CI is recognised by TINDRA_REQUIRE_ALL=1 (set by .ci/run) or by a CI variable that is
// set and not "0" or "false" (as CI services set it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tindra_test {

inline bool setAndNotFalse(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

// True when every requirement of the suite must be met (CI).
inline bool everythingRequired() { return setAndNotFalse("TINDRA_REQUIRE_ALL") || setAndNotFalse("CI"); }

} // namespace tindra_test

// Inside a test body: unless `condition` holds, skips the test (developer machine) or
// fails it (CI), with `what` as the reason.
#define TINDRA_REQUIRE_OR_SKIP(condition, what)                                                      \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            if (::tindra_test::everythingRequired())                                                 \
                FAIL() << "missing in CI, where it is required: " << what;                           \
            else                                                                                     \
                GTEST_SKIP() << what;                                                                \
        }                                                                                            \
    } while (false)
