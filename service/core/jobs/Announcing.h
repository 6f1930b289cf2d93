#pragma once
// A job's print request goes out, and the server's answer names the job's
// server id, which the job carries once the answer is applied to it. A
// server may delete the job as soon as it has answered: a DELETE_JOB that
// comes in between names an id no job carries yet. An Announcing lives
// from before the request until its answer is applied (or the request
// failed); such a delete waits for those under way when it came.
#include <cstdint>
#include <string>

namespace client {

class CQVLService;

class Announcing {
public:
    Announcing();
    ~Announcing();
    Announcing(const Announcing&) = delete;
    Announcing& operator=(const Announcing&) = delete;

private:
    uint64_t id_;
};

// A command of the server naming `jobUuid`, which no job carries: waits
// for the announcements under way (an answer may name it), at most the
// service's bound (for those under way when it came). Takes the job
// list's lock.
void awaitAnnouncedJob(CQVLService& service, const std::string& jobUuid);

}  // namespace client
