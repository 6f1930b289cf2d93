#pragma once
// The printer and job record of a captured job, and its packed form: the
// block that the port monitors append to the spool-done message and that the
// job store keeps inside each job record.
//
// Packed block (little-endian, no header, no overall length):
//   11 printer texts (pServerName .. pParameters)
//   8 x u32 printer numbers (Attributes .. AveragePPM)
//   device mode: 4 x u16, u32 dmFields, 13 x u32, 13 x u16, 64 bytes
//                dmDeviceName, 64 bytes dmFormName (218 bytes)
//   10 x u32 job numbers (JobId .. PagesPrinted), 8 x u16 Submitted
//   10 job texts (pPrinterName .. pStatus)
// A text is u32 L and L bytes of UTF-16LE with the terminator
// (L = 2 x characters + 2); a null text is L = 0 and no bytes.
//
// On failure: packing reports the size needed and writes nothing when the
// buffer is short; unpacking a block that ends early throws std::runtime_error
// "Trying to read outside buffer".
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/spooler/SpoolerTypes.h"

namespace client {

// Fixed part of a packed block: 21 text lengths and 306 bytes of numbers
// and device mode.
inline constexpr uint32_t kPackedPrintJobInfoFixedSize = 390;
// Bytes of the device mode inside the block.
inline constexpr uint32_t kPackedDevModeSize = 218;

// The carried subset of PRINTER_INFO_2 and JOB_INFO_2. The device mode lives
// in printer.pDevMode (the job part shares it: job.pDevMode stays empty);
// both security descriptors are null.
struct PrintJobInfo {
    platform::spooler::PrinterInfo printer;
    platform::spooler::JobInfo job;

    // Forgets every text and the device mode; all numbers 0.
    void clear();
    // The shared device mode, null when there is none.
    const platform::spooler::DevMode* devMode() const;
};

// Two-pass packing. When bufferSize is below the needed size (or buffer is
// null) the needed size is stored in *needed and nothing is written;
// otherwise the block is written to the buffer and *needed is left alone.
// Either record may be null: its texts are absent and its numbers 0. The
// device mode is the printer record's pDevMode (all zero when absent).
void packPrintJobInfo(const platform::spooler::PrinterInfo* printer, const platform::spooler::JobInfo* job,
                      uint8_t* buffer, uint32_t bufferSize, uint32_t* needed);

// The size packPrintJobInfo needs for these records.
uint32_t packedPrintJobInfoSize(const platform::spooler::PrinterInfo* printer,
                                const platform::spooler::JobInfo* job);

// Reads a packed block from the start of data/length into target (whose
// previous contents are dropped). Texts are cut at their first NUL; the
// device mode is always present afterwards (dmLogPixels 0, no private data;
// dmSize and dmDriverExtra as carried). Returns the number of bytes used.
// Throws std::runtime_error("Trying to read outside buffer") when the block
// claims more bytes than there are; target is then left cleared.
size_t unpackPrintJobInfo(PrintJobInfo& target, const uint8_t* data, size_t length);

}  // namespace client
