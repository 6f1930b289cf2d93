#pragma once
// Packs one file into a cabinet file and unpacks cabinet files (job
// hand-over between workstations, driver packages). A helper without data:
// make one on the stack for each call.
//
// Paths are Windows paths ("C:\..."; mapped below the system root), absolute
// native paths inside the system root, or, for the cabinet, a bare file name
// in the current folder. Names in a cabinet never leave the destination
// folder: a cabinet that names anything outside it is refused whole.
#include <string>

class CCabinetFile {
public:
    // Creates the cabinet with exactly one file in it, stored under
    // `nameInCabinet`, with the file's last-write time and its hidden,
    // system and archive attributes. True when the cabinet was written.
    bool compress(const std::string& sourceFile, const std::string& nameInCabinet, const std::string& cabinetFile);
    // Extracts every file of the cabinet into the destination folder (made
    // when missing), with the cabinet's times and attributes masked with
    // hidden, system and archive. True when the whole cabinet was extracted.
    bool extract(const std::string& cabinetFile, const std::string& destinationFolder);
};
