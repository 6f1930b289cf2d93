#pragma once
// The names a CUPS queue of ours carries: its device URI for the `quorvel`
// backend (quorvel:/<printer name, percent-encoded>) and its queue name, and
// the spooler job parameters that name the CUPS job a job came from.
// Pure text functions; the scheduler calls are CupsMirror.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::spooler::cups {

inline constexpr char kScheme[] = "quorvel";

// "quorvel:/" and the printer's name, every byte but unreserved ones
// percent-encoded ("Follow Me" -> "quorvel:/Follow%20Me").
std::string deviceUri(std::string_view printer);
// The printer named by a device URI of ours; nullopt for another scheme, an
// empty name, a bad escape or a name that is not UTF-8 or has control
// characters.
std::optional<std::string> printerOfUri(std::string_view uri);
// The CUPS queue name for a spooler printer: CUPS refuses spaces, control
// characters, DEL and / \ ? ' " # in names and more than 127 bytes, so each
// of those becomes "_" and the name is cut at a character's end
// ("Follow Me" -> "Follow_Me").
std::string queueName(std::string_view printer);

// The parameters (JOB_INFO_2 pParameters) the backend gives the spooler job
// it hands a CUPS job over as, naming that job: "cups-job-id=N", so that a
// CUPS job can be followed to the spooler's and the server's.
std::u16string jobParameters(uint32_t cupsJobId);
// The CUPS job named by a spooler job's parameters; nullopt when they name
// none (a job that did not come through the backend).
std::optional<uint32_t> cupsJobOf(std::u16string_view parameters);

// The status text of a spooler job the backend holds, whole and paused,
// until CUPS counts its CUPS job done: the backend then lets it go on (or
// deletes it, when CUPS cancelled it). Should the backend be gone first,
// spoolerd does the same by CUPS's state of the job.
inline constexpr char16_t kHeldForVerdict[] = u"Held until CUPS counts the job done";

}  // namespace platform::spooler::cups
