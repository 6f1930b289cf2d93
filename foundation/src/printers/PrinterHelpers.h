#pragma once
// Thin helpers on the print spooler that every program shares: the user's
// default printer, a printer's existence, driver, location, comment and port,
// changing a printer's port, the print server's accessibility, and the kinds
// of ports. Every printer handle they open is closed before they return.
//
// On failure: failures show only in the results; nothing throws.
#include <cstdint>
#include <functional>
#include <string>

// SetDefaultPrinter for the calling user. There are no top-level windows to
// tell about the change here.
bool setDefaultPrinter(const std::u16string& printerName);
// The default printer's name (read into 512 characters), or empty.
std::u16string getDefaultPrinter();
// False only when the user has no default printer (ERROR_FILE_NOT_FOUND).
bool hasDefaultPrinter();

bool printerExists(const std::u16string& printerName);
// What the spooler says of a printer: there, not there (its "no such
// printer", error 1801, alone), or nothing it can be told from (the spooler
// does not answer or refuses: `error` gets the spooler's error).
enum class PrinterPresence { Present, Absent, Unknown };
PrinterPresence printerPresence(const std::u16string& printerName, uint32_t* error = nullptr);
// True when the printer opens and its driver name equals driverName exactly.
bool printerUsesDriver(const std::u16string& printerName, const std::u16string& driverName);
// The local print server opens with SERVER_READ.
bool canReadPrintServer();
// 0 when it does, else the spooler's error (1722 while it is not running).
uint32_t printServerError();

// PRINTER_INFO_2 values; empty when the printer cannot be read.
std::u16string getPrinterLocation(const std::u16string& printerName);
std::u16string getPrinterDriverName(const std::u16string& printerName);
std::u16string getPrinterComment(const std::u16string& printerName);
std::u16string getPrinterPortName(const std::u16string& printerName);

// Gives the printer another port (at most 499 characters) through level 5.
bool setPrinterPort(const std::u16string& printerName, const std::u16string& portName);

// Names beginning with "COM", "USB", "DOT" or "LPT" (these capitals only).
bool isLocalPortName(const std::u16string& portName);
// "TCPMON.DLL" / "HPTCPMON.DLL" in any letter case.
bool isTcpMonitorDll(const std::u16string& monitorFile);
bool isHpTcpMonitorDll(const std::u16string& monitorFile);

// The monitor of a port from EnumPorts level 2 (exact, case-sensitive name
// match, and the port has a description); false with an empty name when not
// found.
bool getPortMonitorName(const std::u16string& portName, std::u16string& monitorName);
bool isTcpMonitorPort(const std::u16string& portName);
bool printerUsesTcpMonitor(const std::u16string& printerName);

// Resumes the paused jobs of every local printer that `pick` chooses (from
// the printer's name, the job's id and its status text), clearing the status
// text that marked them. Jobs whose printer or list cannot be read are left.
// The number resumed.
using PausedJobPick = std::function<bool(const std::u16string& printer, uint32_t jobId, const std::u16string& status)>;
size_t resumePausedJobs(const PausedJobPick& pick);
// The paused jobs that `pick` chooses, counted without resuming any.
size_t countPausedJobs(const PausedJobPick& pick);
