#pragma once
// A thread a test starts, joined on every way out of the scope that owns it:
// a failing ASSERT returns from the test early, and a std::thread still
// joinable at its end would end the whole test program
// ("terminate called without an active exception") instead of letting the
// test fail with its message. What the thread waits for must end by itself
// (a deadline of its own, or an object declared after the thread, and so
// destroyed before it is joined, that frees it).
#include <thread>
#include <utility>

namespace tarnix {
namespace test {

class JoinedThread {
public:
    JoinedThread() noexcept = default;
    template <class Function, class... Args>
    explicit JoinedThread(Function&& function, Args&&... args)
        : thread_(std::forward<Function>(function), std::forward<Args>(args)...) {}
    JoinedThread(JoinedThread&&) noexcept = default;
    JoinedThread& operator=(JoinedThread&& other) noexcept {
        join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~JoinedThread() { join(); }

    // Joins once; later calls (and the destructor) do nothing.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool joinable() const noexcept { return thread_.joinable(); }
    std::thread::id get_id() const noexcept { return thread_.get_id(); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    std::thread thread_;
};

}  // namespace test
}  // namespace tarnix
