// The scheduler and the job runners: which job goes to which port when,
// printing it through the port's monitor, and settling its end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/JobPaths.h"
#include "platform/spooler/daemon/ProductPrinters.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace {

constexpr uint64_t kChunk = 4u << 20;

}  // namespace

void Spooler::wake() {
    ++wakes_;
    cv_.notify_all();
    dataCv_.notify_all();
    jobStateCv_.notify_all();
}

void Spooler::schedulerLoop() {
    std::unique_lock lock(mu_);
    while (!stopRequested_) {
        const uint64_t wakesSeen = wakes_;
        const auto nextWake = schedulePass(lock);
        if (stopRequested_) break;
        const auto woken = [&] { return stopRequested_ || wakes_ != wakesSeen; };
        if (nextWake == std::chrono::steady_clock::time_point::max())
            cv_.wait(lock, woken);
        else
            cv_.wait_until(lock, nextWake, woken);
    }
}

std::chrono::steady_clock::time_point Spooler::schedulePass(std::unique_lock<std::mutex>& lock) {
    // Printers with work (the jobs of one printer mostly follow each other).
    std::set<std::u16string> printers;
    const std::u16string* last = nullptr;
    for (const auto& [id, j] : jobs_)
        if (!j->printing && !j->deleting && !j->printed && !(last && *last == j->printer))
            last = &*printers.insert(j->printer).first;
    // No job waits: nothing to look at until something wakes the scheduler.
    if (printers.empty()) return std::chrono::steady_clock::time_point::max();
    lock.unlock();
    struct Candidate {
        PrinterRecord rec;
        std::vector<std::pair<std::u16string, std::shared_ptr<MonitorHost>>> ports;
    };
    std::vector<Candidate> ready;
    for (const auto& p : printers) {
        Candidate c;
        if (loadPrinter(p, c.rec) != ERROR_SUCCESS) continue;
        if ((c.rec.status & (PRINTER_STATUS_PAUSED | PRINTER_STATUS_OFFLINE)) ||
            (c.rec.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE))
            continue;
        if (c.rec.startTime != c.rec.untilTime) {
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            ::gmtime_r(&now, &tm);
            const uint32_t minute = uint32_t(tm.tm_hour * 60 + tm.tm_min);
            const bool inside = c.rec.startTime < c.rec.untilTime
                                    ? (minute >= c.rec.startTime && minute < c.rec.untilTime)
                                    : (minute >= c.rec.startTime || minute < c.rec.untilTime);
            if (!inside) continue;
        }
        for (const auto& port : splitPorts(c.rec.portName)) c.ports.emplace_back(port, monitorForPort(port));
        ready.push_back(std::move(c));
    }
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    auto nextWake = now + kIdlePass;
    if (stopRequested_) return nextWake;
    const uint64_t onDisk = records_.writtenUpTo();
    for (auto& c : ready) {
        const bool queued = c.rec.attributes & (PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST);
        // The jobs that may go, taken in queue order (priority, then
        // place) from a heap: the ports are usually taken after a few.
        std::vector<std::shared_ptr<Job>> list;
        for (const auto& [id, j] : jobs_)
            if (!j->printing && !j->paused && !j->deleting && !j->printed && j->firstTicket <= onDisk &&
                !(j->spooling && (queued || j->size == 0)) && text::equalsIgnoreCase(j->printer, c.rec.name))
                list.push_back(j);
        const auto after = [](const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) {
            if (a->info.Priority != b->info.Priority) return a->info.Priority < b->info.Priority;
            return a->order > b->order;
        };
        std::make_heap(list.begin(), list.end(), after);
        for (auto end = list.end(); end != list.begin(); --end) {
            std::pop_heap(list.begin(), end, after);
            const std::shared_ptr<Job>& j = *(end - 1);
            if (j->error && j->retryAt > now) {
                nextWake = std::min(nextWake, j->retryAt);
                continue;
            }
            std::u16string port;
            std::shared_ptr<MonitorHost> host;
            PortOffer* offer = nullptr;
            bool anyFree = false;
            for (const auto& [name, h] : c.ports) {
                const std::u16string key = upperKey(name);
                if (busyPorts_.count(key)) {
                    // A runner that just ended a job keeps the port open for this one.
                    auto it = portOffers_.find(key);
                    if (h && it != portOffers_.end() && !it->second.next && it->second.host == h) {
                        anyFree = true;
                        offer = &it->second;
                        port = name;
                        host = h;
                        break;
                    }
                    continue;
                }
                anyFree = true;
                if (h) {
                    port = name;
                    host = h;
                    break;
                }
            }
            if (!anyFree) break;
            if (!host) {
                // No monitor serves the port (yet): try again later.
                j->error = true;
                j->retryAt = now + retryDelay_;
                updateStatus(*j);
                nextWake = std::min(nextWake, j->retryAt);
                continue;
            }
            j->printing = true;
            j->error = false;
            j->bytesPrinted = 0;
            j->printStart = now;
            updateStatus(*j);
            if (offer) {
                offer->next = j;
                continue;
            }
            busyPorts_.insert(upperKey(port));
            ++runners_;
            std::thread(&Spooler::runJob, this, j, port, host).detach();
        }
    }
    return nextWake;
}

void Spooler::runJob(std::shared_ptr<Job> job, std::u16string port, std::shared_ptr<MonitorHost> host) {
    const std::u16string key = upperKey(port);
    const auto timeout = callTimeout_;
    std::vector<uint8_t> reply;
    size_t off = 0;
    bool open = false;
    uint64_t hPort = 0;
    // Port handles belong to the host that made them.
    uint64_t generation = 0;
    HostOwner lastOwner;
    while (job) {
        if (open && host->generation() != generation) open = false;
        if (!open) {
            Writer o;
            o.text(port);
            if (host->call(HostOp::OpenPort, o, timeout, reply, &off) == ERROR_SUCCESS) {
                Reader r(reply.data() + off, reply.size() - off);
                hPort = r.u64();
                generation = host->generation();
                open = true;
            }
        }
        Outcome outcome = Outcome::Failed;
        if (open) {
            {
                std::lock_guard lock(mu_);
                lastOwner = {job->info.ownerUid, job->ownerGid, job->info.sessionId, job->info.logonIdLow,
                             job->info.logonIdHigh};
            }
            outcome = printOnPort(job, *host, hPort, generation);
        }
        std::unique_lock lock(mu_);
        endJob(lock, job, outcome);
        job = nullptr;
        // A port that failed a job is closed and opened again for the next.
        if (open && outcome == Outcome::Done && host->generation() == generation && !stopRequested_)
            job = nextJobForPort(lock, key, host);
    }
    if (open && host->generation() == generation) {
        Writer c = portRequest(hPort, lastOwner);
        (void)host->call(HostOp::ClosePort, c, timeout, reply, &off);
    }
    std::unique_lock lock(mu_);
    busyPorts_.erase(key);
    --runners_;
    wake();
}

std::shared_ptr<Job> Spooler::nextJobForPort(std::unique_lock<std::mutex>& lock, const std::u16string& key,
                                             const std::shared_ptr<MonitorHost>& host) {
    PortOffer& offer = portOffers_[key];
    offer.host = host;
    offer.next = nullptr;
    // The runner makes the pass itself rather than wake the scheduler and
    // wait for it: the offer is filled by this pass or by one the scheduler
    // runs meanwhile.
    const auto nextWake = schedulePass(lock);
    std::shared_ptr<Job> next = std::move(portOffers_[key].next);
    portOffers_.erase(key);
    // A job this pass put off (a retry) is the scheduler's to wake for.
    if (nextWake < std::chrono::steady_clock::now() + kIdlePass) wake();
    return next;
}

// One job's print on an open port: what its steps share.
struct Spooler::PortPrint {
    std::shared_ptr<Job> job;
    MonitorHost& host;
    uint64_t hPort = 0;
    uint64_t generation = 0;
    HostOwner owner;
    std::u16string printer;
    std::chrono::milliseconds timeout{};
    std::vector<uint8_t> reply;
    // The port passes each byte on to a printer as it is written, rather
    // than taking the job in whole at its end (a capture of the product's
    // monitors): its last byte waits for the mark that it may have gone.
    bool passesOn = true;

    bool sameHost() const { return host.generation() == generation; }
    // A write of `n` bytes from `offset` of the spool file (0: the rest
    // offered again).
    Writer writeRequest(uint64_t offset, uint32_t n) const {
        Writer w = portRequest(hPort, owner);
        w.u64(offset);
        w.u32(n);
        return w;
    }
};

namespace {

// The bytes of the next write from `offset` (mu_ held); `last`: they make the
// job whole at a port that passes them on. Its last byte goes on its own,
// once the mark that it may have gone is on disk.
uint64_t nextChunk(const Job& job, uint64_t offset, bool passesOn, bool& last) {
    uint64_t n = std::min(job.size - offset, kChunk);
    last = passesOn && offset + n == job.size && !job.spooling;
    if (last && n > 1 && !job.sentWhole) {
        --n;
        last = false;
    }
    return n;
}

}  // namespace

Spooler::Outcome Spooler::printOnPort(const std::shared_ptr<Job>& job, MonitorHost& host, uint64_t hPort,
                                      uint64_t generation) {
    PortPrint p{job, host, hPort, generation, {}, {}, callTimeout_, {}};
    {
        std::lock_guard lock(mu_);
        p.owner = {job->info.ownerUid, job->ownerGid, job->info.sessionId, job->info.logonIdLow,
                   job->info.logonIdHigh};
        p.printer = job->printer;
    }
    p.passesOn = !capturedAtItsEnd(p.printer, host.name());
    std::optional<MonitorHost::Call> firstWrite;
    uint64_t first = 0;
    if (!startDocument(p, firstWrite, first)) return Outcome::Failed;
    const Outcome outcome = sendData(p, std::move(firstWrite), first);
    return endDocument(p, outcome) ? outcome : Outcome::Failed;
}

bool Spooler::startDocument(PortPrint& p, std::optional<MonitorHost::Call>& firstWrite, uint64_t& first) {
    const std::shared_ptr<Job>& job = p.job;
    DocInfo doc;
    {
        std::lock_guard lock(mu_);
        doc.pDocName = job->info.pDocument;
        doc.pDatatype = job->info.pDatatype;
    }
    // The host reads the job's data from the spool file itself, as far
    // as the spooler tells it the data is there.
    const int dataFd = ::open(splPath(job->id).c_str(), O_RDONLY | O_CLOEXEC);
    if (dataFd < 0) return false;
    Writer s = portRequest(p.hPort, p.owner);
    s.text(p.printer);
    s.u32(job->id);
    wire::put(s, doc);
    auto call = p.host.send(HostOp::StartDoc, s, p.timeout, dataFd);
    ::close(dataFd);
    // The first bytes there are go right behind StartDoc instead of after its
    // reply: the host takes a channel's calls in order and refuses a write to
    // a port whose document did not start.
    bool last = false;
    {
        std::lock_guard lock(mu_);
        if (!stopRequested_ && !job->deleting && !job->restart && !job->paused)
            first = nextChunk(*job, 0, p.passesOn, last);
    }
    if (first > 0 && last && !markSentWhole(job)) first = 0;
    if (first > 0) firstWrite = p.host.send(HostOp::Write, p.writeRequest(0, uint32_t(first)), p.timeout);
    bool started = false;
    if (call.wait(p.reply) == ERROR_SUCCESS && p.reply.size() >= 20) {
        Reader sr(p.reply);
        sr.u64();
        started = sr.u32() == ERROR_SUCCESS && sr.u32() == 1;
    }
    if (!started && firstWrite) (void)firstWrite->wait(p.reply);  // refused by the host
    return started;
}

Spooler::Outcome Spooler::sendData(PortPrint& p, std::optional<MonitorHost::Call> firstWrite, uint64_t first) {
    const std::shared_ptr<Job>& job = p.job;
    uint64_t offset = 0;
    for (;;) {
        MonitorHost::Call call;
        if (firstWrite) {
            call = std::move(*firstWrite);
            firstWrite.reset();
            offset = first;
        } else {
            uint64_t n = 0;
            bool last = false;
            {
                std::unique_lock lock(mu_);
                dataCv_.wait(lock, [&] {
                    return stopRequested_ || job->deleting || job->restart ||
                           (!job->paused && (job->size > offset || !job->spooling));
                });
                if (stopRequested_ || job->deleting || job->restart) return Outcome::Aborted;
                if (offset >= job->size && !job->spooling) return Outcome::Done;
                n = nextChunk(*job, offset, p.passesOn, last);
            }
            if (!p.sameHost() || (last && !markSentWhole(job))) return Outcome::Failed;
            call = p.host.send(HostOp::Write, p.writeRequest(offset, uint32_t(n)), p.timeout);
            offset += n;
        }
        if (const Outcome written = awaitWritten(p, std::move(call), offset); written != Outcome::Done)
            return written;
    }
}

Spooler::Outcome Spooler::awaitWritten(PortPrint& p, MonitorHost::Call call, uint64_t offset) {
    const std::shared_ptr<Job>& job = p.job;
    for (;;) {
        if (call.wait(p.reply) != ERROR_SUCCESS || p.reply.size() < 12) return Outcome::Failed;
        Reader wr(p.reply);
        wr.u64();
        if (wr.u32() != ERROR_SUCCESS) return Outcome::Failed;
        const bool ok = wr.u32() == 1;
        wr.u32();
        const uint64_t written = wr.u64();
        std::unique_lock lock(mu_);
        job->bytesPrinted += written;
        emitJob(*job, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_BYTES_PRINTED});
        if (ok) {
            if (job->error) {
                job->error = false;
                updateStatus(*job);
            }
            return Outcome::Done;
        }
        // The port refused the data: show the error, offer the rest again later.
        job->error = true;
        updateStatus(*job);
        dataCv_.wait_for(lock, retryDelay_, [&] { return stopRequested_ || job->deleting || job->restart; });
        if (stopRequested_ || job->deleting || job->restart) return Outcome::Aborted;
        lock.unlock();
        if (!p.sameHost()) return Outcome::Failed;
        call = p.host.send(HostOp::Write, p.writeRequest(offset, 0), p.timeout);
    }
}

bool Spooler::endDocument(PortPrint& p, Outcome outcome) {
    const std::shared_ptr<Job>& job = p.job;
    // A whole job's end reaches its port once the record that says it is
    // whole is on disk (which EndDoc's answer waits for too), its file with
    // it: a spooler that died before would drop at its next start, as never
    // ended, a job that a monitor keeping a copy (or taking the spool file
    // as its own) has handed on, and tell its submitter it was not printed.
    uint64_t ticket = 0;
    bool whole = false;
    {
        std::lock_guard lock(mu_);
        whole = !job->spooling;
        // Its last bytes went while it was spooling: its end goes once that is on disk.
        if (whole && outcome == Outcome::Done && p.passesOn && !job->sentWhole) {
            job->sentWhole = true;
            records_.persist(*job);
        }
        ticket = job->recordTicket;
    }
    if (whole) (void)records_.waitPersisted(ticket, job->id);
    if (!p.sameHost()) return false;
    // A port that could not finish the job fails it.
    size_t off = 0;
    return p.host.call(HostOp::EndDoc, portRequest(p.hPort, p.owner), p.timeout, p.reply, &off) == ERROR_SUCCESS &&
           p.reply.size() >= 16 && Reader(p.reply.data() + off, p.reply.size() - off).u32() == 1;
}

bool Spooler::markSentWhole(const std::shared_ptr<Job>& job) {
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        job->sentWhole = true;
        ticket = records_.persist(*job);
    }
    const uint32_t rc = records_.waitPersisted(ticket, job->id);
    // A full disk does not stop the printer: the job goes without the mark.
    if (rc == ERROR_DISK_FULL) {
        std::fprintf(stderr,
                     "spoolerd: job %u goes to its port without the mark that its last byte may have gone (%s): "
                     "a crash before its end is on disk prints it again\n",
                     job->id, win::describeError(rc).c_str());
        return true;
    }
    return rc == ERROR_SUCCESS;
}

void Spooler::endJob(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job, Outcome outcome) {
    job->printing = false;
    job->printStart = {};
    if (jobs_.count(job->id)) {
        if (job->deleting) {
            removeDeletedLocked(job);
        } else if (outcome == Outcome::Done) {
            job->printed = true;
            job->error = false;
            job->info.PagesPrinted = job->info.TotalPages;
            updateStatus(*job);
            emitJob(*job, PRINTER_CHANGE_SET_JOB, {JOB_NOTIFY_FIELD_PAGES_PRINTED});
            PrinterRecord rec;
            lock.unlock();
            const bool keep =
                loadPrinter(job->printer, rec) == ERROR_SUCCESS && (rec.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
            lock.lock();
            // A printed job's files go with the record writer's next batch,
            // off the port's path (an unlink waits for the spool folder and
            // for the disk to drop the blocks).
            if (keep)
                records_.persist(*job);
            else
                removeJobLocked(job);
        } else if (outcome == Outcome::Aborted) {
            if (job->restart) {
                // Printed again as asked.
                job->restart = false;
                job->error = false;
                job->sentWhole = false;
                if (!job->spooling) records_.persist(*job);
            }
            job->bytesPrinted = 0;
            updateStatus(*job);
        } else {
            // The port failed it: it is printed again, also after a restart.
            job->error = true;
            job->retryAt = std::chrono::steady_clock::now() + retryDelay_;
            job->bytesPrinted = 0;
            job->sentWhole = false;
            updateStatus(*job);
            if (!job->spooling) records_.persist(*job);
        }
    }
    wake();
}

}  // namespace platform::spooler::daemon
