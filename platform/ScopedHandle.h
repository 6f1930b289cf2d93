#pragma once
// A handle of the platform layer (a printer, a change notification, an
// INF), closed with `close` on destruction.

namespace platform {

template <typename Handle, auto close>
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(Handle h) : h_(h) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    Handle get() const { return h_; }
    // Where a call that opens one puts it (what was held is closed first).
    Handle* put() {
        reset();
        return &h_;
    }
    void reset(Handle h = nullptr) {
        if (h_) (void)close(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    Handle h_ = nullptr;
};

}  // namespace platform
