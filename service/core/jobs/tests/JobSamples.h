#pragma once
// Jobs with every stored field set, for the store tests.
#include <memory>
#include <string>

#include "service/core/jobs/CPrintJob.h"

namespace jobtest {

// A job whose texts all have `text` (wide) / `narrow` and whose numbers are
// distinct and not zero.
std::shared_ptr<client::CPrintJob> fullJob(const std::u16string& text, const std::string& narrow, uint32_t seed);

// Compares every stored field; fails the current test on a difference.
void expectSameStoredFields(const client::CPrintJob& a, const client::CPrintJob& b);

}  // namespace jobtest
