// A thread of the module's own in COM's multithreaded apartment. Calls made
// through it run there one at a time while the caller waits, so objects it
// creates and notification sinks it registers belong to the multithreaded
// apartment whatever the calling thread's apartment is. Its owner joins it
// in the destructor, which must not run under the loader lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace KivVoice {

class MtaThread {
public:
    MtaThread() = default;  // the thread starts on the first call
    ~MtaThread();
    MtaThread(const MtaThread&) = delete;
    MtaThread& operator=(const MtaThread&) = delete;

    // Runs fn on the thread and returns once it has run (at once when called
    // on the thread itself). Where no thread can be started, fn runs on the
    // caller's thread with a log line. An exception of fn reaches the caller.
    void call(const std::function<void()>& fn);

private:
    struct Job;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace KivVoice
