/*
 * Provides the one shared set of locks, built on first use.
 */
#include "service/common/ServiceLocks.h"

namespace client {

ServiceLocks& serviceLocks() {
    static ServiceLocks locks;
    return locks;
}

}  // namespace client
