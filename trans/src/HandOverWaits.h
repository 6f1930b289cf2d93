#pragma once
// Waits of the hand-over (commands 23-25).
#include <chrono>

namespace trans {

struct HandOverWaits {
    int ticketAnswerSeconds = 15;  // answer 1 of the hand-over point
    int fileAnswerSeconds = 75;    // answer 2, after the file
    int acknowledgeSeconds = 15;   // the server's reply to command 25
    std::chrono::milliseconds firstRetryDelay{500};
};

}  // namespace trans
