#pragma once
// The names a CUPS queue of ours carries: its device URI for the `quorvel`
// backend (quorvel:/<printer name, percent-encoded>) and its queue name.
// Pure text functions; the scheduler calls are CupsMirror.h.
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

}  // namespace platform::spooler::cups
