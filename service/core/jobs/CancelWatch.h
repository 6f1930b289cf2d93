#pragma once
// Cancels in the spooler of jobs whose capture the service holds, acted on
// while the service runs. A spooler that restarts after a crash may print
// such a job again (its record of the job's end was not on disk yet), and
// its user may cancel that print: the held copy is then deleted and the
// server told (command 5, outcome 13), as the service's start does for a
// cancel made while it was away. A job held in the spooler of a hooked
// printer that its user cancels before its release goes the same way.
//
// A run thread waits on the spooler's change notifications (the status of
// the jobs of every printer): nothing runs while the spooler does nothing.
// When a job the service holds a capture of leaves the spooler deleted, its
// copy goes; a copy whose intake still runs is looked at again once a second
// until the intake is over. After each (re)subscription, a spooler restart
// for instance, every held copy is looked at once. With
// PortDeleteJobOnSpoolDone every capture handed over ends deleted in the
// spooler: only the jobs held in the spooler are looked at.
namespace client {

class CQVLService;
class ServiceThreadContext;

// The thread's body; it ends when the service stops.
void threadWatchCancelsOfHeldCaptures(CQVLService& service, ServiceThreadContext& context);

}  // namespace client
