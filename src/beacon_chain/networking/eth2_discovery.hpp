#pragma once
// Bootstrap records: the node records discovery starts its routing table
// with, read from "enr:" texts (the network's metadata, the configuration)
// and from a bootstrap file of one address per line.
//
// Line rules: an address is "enr:" (lower case) and the record's URL-safe
// base64 text; an empty line or one starting with "#" is a comment, and in
// any other line the text before the first " # " is the address. Only file
// lines are stripped of blanks. Network directories' bootstrap_nodes.txt
// follow their own rules (network_metadata.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "eth/enr/enr.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"

namespace beacon_chain {

// A bootstrap file that cannot be read or has another extension than
// ".txt" or ".enr"; the error line is logged before it is raised, and the
// program ends with status 1 through its orderly stop.
SVP_DECLARE_ERROR(BootstrapFileError, results::CatchableError);

// The record of one address, or "Invalid bootstrap ENR: <decoder text>",
// "Invalid bootstrap ENR: Invalid URI prefix", "ENode bootstrap addresses
// are not supported", "Ignoring unrecognized bootstrap address type".
results::Result<eth::enr::Record, std::string> parseBootstrapAddress(std::string_view address);

// Appends the record of one address line, or logs why not (WARN "Ignoring
// invalid bootstrap address"); never fails.
void addBootstrapNode(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs);

// Appends the records of every address line of the file; nothing for an
// empty path. Raises BootstrapFileError after logging ERROR "Could not read
// bootstrap file" (msg "cannot open: <path>") or "Unknown bootstrap file
// format" (ext).
void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs);

// The extension of a path's last component: from the last of its dots that
// is not the name's first or last character nor preceded by another dot,
// to the end; "" when there is none.
std::string_view fileExtension(std::string_view path);

}  // namespace beacon_chain
