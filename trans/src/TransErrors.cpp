/*
 * Builds the text of a failed number conversion and throws it as BadCastError, so control does not
 * come back to the caller.
 */
#include "trans/src/TransErrors.h"

namespace trans {

void throwCastErrorInt(long long value, const char* sourceType, const char* targetType) {
    throw BadCastError("Value " + std::to_string(value) + " (" + sourceType + ") could not be cast to type " +
                       targetType);
}

void throwCastErrorUInt(unsigned long long value, const char* sourceType, const char* targetType) {
    throw BadCastError("Value " + std::to_string(value) + " (" + sourceType + ") could not be cast to type " +
                       targetType);
}

// Shares the unsigned wording; only the type names passed in tell the two apart.
void throwCastErrorSize(unsigned long long value, const char* sourceType, const char* targetType) {
    throwCastErrorUInt(value, sourceType, targetType);
}

}  // namespace trans
