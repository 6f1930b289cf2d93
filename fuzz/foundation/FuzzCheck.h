#pragma once
// FUZZ_CHECK: a failed invariant prints its condition (and what the target
// noted in fuzzContext()) and aborts, so that libFuzzer keeps the input.
#include <stdlib.h>

#include <cstdio>
#include <string>

inline std::string& fuzzContext() {
    static std::string text;
    return text;
}

#define FUZZ_CHECK(cond)                                                                               \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", __FILE__, __LINE__, #cond,          \
                         fuzzContext().c_str());                                                       \
            abort();                                                                                   \
        }                                                                                              \
    } while (0)
