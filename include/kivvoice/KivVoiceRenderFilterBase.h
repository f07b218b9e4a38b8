// Base class of playback (render) filters. Other modules derive from it and
// hand their filters to the renderer, which runs every active filter on each
// block of mixed playback audio, in ascending priority, just before the block
// goes to the sound device.
#pragma once

#include <cstdint>

#include "kivvoice/Export.h"

namespace KivVoice {

class KIV_EXPORT KivVoiceRenderFilterBase {
public:
    // id from the process-wide render filter counter, active, priority 0.
    KivVoiceRenderFilterBase();
    // A copy carries the same id (and so counts as the same filter in a chain).
    KivVoiceRenderFilterBase(const KivVoiceRenderFilterBase& other);
    KivVoiceRenderFilterBase& operator=(const KivVoiceRenderFilterBase& other);
    virtual ~KivVoiceRenderFilterBase();

    // Called once each time the renderer starts (possibly while the play
    // thread already runs onProcess for the first blocks).
    virtual void onStart() = 0;
    // The filter's work on one block of 16-bit PCM in the renderer's output
    // format. Runs on the play thread with the renderer's mixing locks held:
    // it must not call back into the renderer. Letting go of the last
    // reference to the renderer is allowed inside either hook: the renderer
    // ends once the hook returns (after onProcess the play thread ends its
    // fill, closes the device and ends).
    virtual void onProcess(int timestamp, const char* pcm, int bytes) = 0;

    void setActivate(bool active);
    bool getActivate() const;
    void setPriority(int priority);
    int getPriority() const;
    unsigned int getId();

    // onProcess with the same arguments when active; nothing otherwise.
    void process(int timestamp, const char* pcm, int bytes);

    // Lower priority first.
    bool operator<(const KivVoiceRenderFilterBase& other);

private:
    static unsigned int generateId();

    uint32_t id;
    bool active;
    int32_t priority;
};

}  // namespace KivVoice
