#pragma once
// The version of the programs, as their --version prints it.
namespace platform {

const char* productVersion();

}  // namespace platform
