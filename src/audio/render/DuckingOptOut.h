// Excludes this process's own playback from the system's automatic ducking of
// other audio while a communication stream is active.
#pragma once

namespace KivVoice {

// Uses the calling thread's COM; initialises nothing itself. Each step runs
// only when the previous one succeeded; every interface is released. Returns
// whether the preference was set.
bool optOutOfDucking();

}  // namespace KivVoice
