#pragma once
// Crash points, for tests: a program stops itself (SIGKILL, as kill -9
// from outside) right before one of its durable steps or messages, so a
// test can check what every prefix of the program's work leaves behind.
//
// A step is each place where a program writes, renames, syncs or removes a
// file that must outlive it, or sends or answers a message. The steps of
// one process are counted from 1 in the order they are passed.
//
//   QUORVEL_CRASH_STEPS=FILE   every step of every program appends a line
//                              "PROGRAM<TAB>PID<TAB>N<TAB>WHAT<TAB>DETAIL"
//                              to FILE (a clean run learns the points).
//   QUORVEL_CRASH_POINT=PROGRAM:N
//                              the Nth step of PROGRAM kills it; with
//                              QUORVEL_CRASH_STEPS the line of that step ends
//                              in "<TAB>killed", and a process that starts
//                              when FILE has such a line kills nothing, so
//                              restarts (and the children the program starts
//                              again) run to the end.
//   QUORVEL_CRASH_POINT=PROGRAM:@WHAT#N
//   QUORVEL_CRASH_POINT=PROGRAM:@WHAT:END#N
//                              the same at the Nth step of PROGRAM of kind
//                              WHAT (whose detail ends in END): a point that
//                              stays where it is when steps of other kinds
//                              come in another number (a test that wants
//                              "the second record written" names it so).
//   QUORVEL_CRASH_THEN=PROGRAM:@WHAT[:END]#N
//                              with QUORVEL_CRASH_STEPS, a second point: a
//                              process that starts when FILE has one
//                              "killed" line takes this point instead, its
//                              steps counted from its own start (a fault in
//                              the recovery from the first); one that starts
//                              after two kills nothing. The mode is the
//                              first point's.
//   QUORVEL_CRASH_MODE=power   the point is a power cut, not a kill: before
//                              the program dies, what it wrote and did not
//                              sync is lost (platform/files/Durable.h
//                              keeps the account and undoes it).
//   QUORVEL_CRASH_MODE=machine the point is a power cut of the whole machine:
//                              every process started with these variables
//                              (and the same QUORVEL_CRASH_MACHINE) keeps the
//                              account, and at the point all of them stop at
//                              once (no durable step or message after it),
//                              lose what they did not sync and die; the one
//                              at the point dies last, so that nothing is
//                              restarted while the others still undo.
//   QUORVEL_CRASH_SEED=N       with power or machine: of each file's bytes not
//                              synced, a choice made from N (and the program's
//                              name): all kept, all lost (without a seed,
//                              always this), or cut at a 512-byte sector.
//   QUORVEL_CRASH_MACHINE=NAME the machine this process belongs to (a second
//                              workstation's programs are not cut with the
//                              first's).
//   QUORVEL_CRASH_MODE=hold    the point stops the thread that reaches it
//                              for good instead: the process's other threads
//                              go on until the test kills it (a disk that
//                              never finishes a write).
//   QUORVEL_CRASH_PROGRAM=NAME the name this process is counted under (a
//                              second copy of a program beside the first).
//
// PROGRAM is the executable's name (spoolerd, quorvelsrv), QUORVEL_CRASH_PROGRAM,
// or the name a process gives itself with setProgram (the spooler's monitor
// host is "monitorhost"). Without the first two variables a step costs a call
// and one relaxed load.
#include <atomic>
#include <string>
#include <string_view>

namespace platform::crashpoint {

// A durable step or a message is about to happen; `what` names its kind
// ("write", "rename", "sync", "remove", "send", "answer"), `detail` the
// file or message.
void step(const char* what, std::string_view detail = {});

// The name this process is counted under (before its first step).
void setProgram(std::string_view name);

// True when this process passes its steps to the facility (one of the
// first two variables is set).
bool active();

// True while this process may die at a point in power mode: the durable
// writes keep their account of what is not on disk yet.
bool powerLossPending();
// Called at a point in power mode, right before the kill (one function;
// never calls step()); in machine mode also in each other process of the
// machine, on a thread of its own.
void onPowerLoss(void (*undo)());
// True once the power is cut: the process is about to die, and what it
// does from now on never reached a disk.
bool powerCut();
// Never returns once the power is cut: called before each durable act.
void stopIfCut();
// For a test: true while a power cut of the machine whose steps go to
// `stepsFile` (QUORVEL_CRASH_STEPS, of the first machine) is under way, at
// either point: it was cut and a process of it has not died yet (the one
// at the point dies last). Nothing is to be restarted before.
bool machineCutUnderWay(const std::string& stepsFile);
// The seed of the choice of what a cut keeps of the bytes not synced,
// mixed with the program's name; false without QUORVEL_CRASH_SEED.
bool powerSeed(unsigned long long* seed);

}  // namespace platform::crashpoint
