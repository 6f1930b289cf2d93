#pragma once
// Moving queues from one print server to another and removing the keys of
// network queues whose printer is gone.
#include <string>

namespace client {

class CQVLService;

// `pairs` is "old;new;old;new..." (adjacent separators merged). Each pair,
// in order, moves every queue with an existing printer from the old server
// UUID to the new one when the new server is configured. An empty or odd
// list changes nothing. True when at least one queue was moved.
bool replaceServerUuidOnQueues(const std::u16string& pairs);

// Deletes the keys of network queues (not localPrinter) whose printer does
// not exist; passes again from the start after every pass that deleted. A
// printer counts as gone only when the spooler says there is no such
// printer: a queue whose printer cannot be looked up (the spooler does not
// answer) stays; the spooler is asked through `service`'s printerPresence
// seam. False when a queue could not be looked up or deleted.
bool removeQueuesWithoutPrinter(const CQVLService& service);

}  // namespace client
