#include "audio/common/CallbackScope.h"

namespace KivVoice {

namespace {
// The innermost scope of the calling thread.
thread_local const CallbackScope* t_innermost = nullptr;
}  // namespace

const CallbackScope*& CallbackScope::innermost() { return t_innermost; }

}  // namespace KivVoice
