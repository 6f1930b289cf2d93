#pragma once
// Small operations on the local spooler's printers, ports and drivers. Each
// opens what it needs, does one thing and closes it again; none keeps state,
// takes a lock or writes a log entry. Printers are opened for changes with
// PRINTER_ALL_ACCESS.
#include <chrono>
#include <cstdint>
#include <string>

// Removes a queue's printer and, when the printer was deleted, the queue's
// registry record and (on a thread of its own) its port when no other
// printer uses it. True when the queue's record is gone (or was never
// there); false when it stays, e.g. because the spooler does not answer, or
// because the record names no printer.
bool removePrinterQueue(const std::u16string& queueId);
// Purges and deletes the printer; true when it is gone or does not exist.
bool deletePrinter(const std::u16string& printerName);
// Deletes every job of the printer; true when the spooler purged them.
bool purgePrinter(const std::u16string& printerName);
// The number of local printers whose port field is exactly `portName`; -1
// for the port "Quorvel" (always in use) or when the printers cannot be
// listed.
int32_t isPortInUse(const std::u16string& portName);
// Runs the iPrint client's "iprntcmd -d <printer>" from the install folder
// and waits up to 30 seconds for the printer to disappear.
bool deleteIPrintQueue(const std::u16string& printerName);

// Starts the deletion of a port on a detached thread; nobody reads its result.
void startPortDeletion(const std::u16string& portName);
// Waits until every port deletion started so far has ended; false when
// `timeout` passed first (for orderly shutdown and tests).
bool waitForPortDeletions(std::chrono::milliseconds timeout);

// A driver of that name (any letter case) is installed for this machine.
bool isPrinterDriverInstalled(const std::u16string& model);
// Gives the printer another driver; its security stays as it is.
bool setPrinterDriver(const std::u16string& printerName, const std::u16string& model);
// Sets location and comment (empty texts included); true when both were set.
bool setPrinterCommentAndLocation(const std::u16string& printerName, const std::u16string& location,
                                  const std::u16string& comment);

// PRINTER_INFO_5 Attributes.
bool getPrinterAttributes(const std::u16string& printerName, uint32_t& attributes);
bool setPrinterAttributes(const std::u16string& printerName, uint32_t attributes);
// Attributes = (Attributes | bitsToSet) & ~bitsToClear: a bit named in both is cleared.
bool addPrinterAttributes(const std::u16string& printerName, uint32_t bitsToSet, uint32_t bitsToClear);
