// Marks the calling thread, for the life of a scope, as running host or
// plug-in callbacks on behalf of one object (the object's shared core). A
// release of that object on this thread, from inside such a callback, then
// knows that an operation of the object is still on the stack: it leaves the
// core to that operation, which holds it and ends it once the callback has
// returned. Scopes nest; each thread keeps its own chain.
#pragma once

#include <atomic>

namespace KivVoice {

class CallbackScope {
public:
    explicit CallbackScope(const void* core) : core_(core), outer_(innermost()) { innermost() = this; }
    ~CallbackScope() { innermost() = outer_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the calling thread is inside a scope of that core.
    static bool active(const void* core) {
        for (const CallbackScope* s = innermost(); s != nullptr; s = s->outer_)
            if (s->core_ == core) return true;
        return false;
    }

private:
    static const CallbackScope*& innermost();

    const void* core_;
    const CallbackScope* outer_;
};

// Runs fn (which calls hooks) inside a scope of `core`; false when a hook let
// go of the object meanwhile (the object's destructor then sets the core's
// atomic `released`): the caller touches nothing of the object but the core
// it holds, and returns.
template <class Core, class Fn>
bool runCallbacks(Core& core, Fn&& fn) {
    {
        CallbackScope scope(&core);
        fn();
    }
    return !core.released.load();
}

}  // namespace KivVoice
