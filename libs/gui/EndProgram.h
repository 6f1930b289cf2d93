#pragma once
// How a Qt program ends once its windows are gone: output flushed, then
// _Exit, so that no static destructor runs while a worker thread (a job, a
// dialog still waiting) is at work. Header only.
#include <cstdio>
#include <cstdlib>

namespace quorvel::gui {

[[noreturn]] inline void endProgram(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quorvel::gui
