#pragma once
// fakeprintserver's verbs besides serve (commence, delete-job, queue, notify,
// ...): each sends one of the server's requests to a workstation.
#include <optional>
#include <ostream>
#include <string>

#include "testing/fakeprintserver/ProgramArgs.h"

namespace fakeprintserver {

// --help: every verb with its options.
void printVerbs(std::ostream& out);

// The verb's exit code; nullopt when `command` names no verb.
std::optional<int> runVerb(const std::string& command, Args& args);

}  // namespace fakeprintserver
