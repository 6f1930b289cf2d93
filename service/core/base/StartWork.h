#pragma once
// The work of a start that goes on on threads of its own once the run has
// launched it (captures a stop left taken in, what the server is owed
// sent). The run opens it before that work begins and closes it once the
// service runs; each such thread holds a Part until its body ends. Once it
// is closed and no part is left, one line of the service's file log says
// that the start has settled and what the parts settled:
//   "start settled: 1 capture(s) a stop left taken in, 2 print result(s) sent"
//   "start settled: nothing left from the last run"
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace client {

class StartWork {
public:
    StartWork();

    // A part of the work under way; it ends with its last copy.
    class Part {
    public:
        ~Part();
        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;
        // What it settled, in a few words; said in the line.
        void settled(std::string what);

    private:
        friend class StartWork;
        struct State;
        explicit Part(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    void open();
    std::shared_ptr<Part> begin();
    void close();

private:
    std::shared_ptr<Part::State> state_;
};

// "N <what>" when n > 0, else empty.
std::string countOf(size_t n, const std::string& what);

}  // namespace client
