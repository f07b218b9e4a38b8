// Base class of capture filters. Other modules derive from it and add their
// filters to the capture object; the module's built-in filters derive from it
// too. The frame processor runs every filter of its set on each captured
// frame, in ascending priority, before the frame is encoded.
#pragma once

#include <cstdint>
#include <string>

#include <boost/thread/mutex.hpp>

#include "kivvoice/AudioCodecInfo.h"
#include "kivvoice/Export.h"

namespace KivVoice {

class KIV_EXPORT KivVoiceCaptureFilterBase {
public:
    // id from the process-wide capture filter counter, empty name, active.
    // The priority and the format are left to the derived class and the owner.
    KivVoiceCaptureFilterBase();
    virtual ~KivVoiceCaptureFilterBase();

    // The filter's work on one frame of 16-bit PCM in the stream format. The
    // frame may be changed in place (the owner passes its own buffer) and
    // levels may be written into the record. Runs on the capture thread.
    virtual bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) = 0;
    // Called after the stream format was handed over and whenever the owner
    // announces a change of settings. Inside either hook the last reference to
    // the capture object may be let go of: the object ends once the hook
    // returns (the operation that ran onSettingChanged then returns at once;
    // a start that did reports false).
    virtual void onSettingChanged() = 0;

    unsigned int getId();
    void setActivate(bool active);
    bool getActivate() const;
    void setPriority(int priority);
    int getPriority() const;

    // false at once while inactive; otherwise onProcess under the filter's lock.
    bool process(const char* pcm, int bytes, captureDataInfo_t* info);

    void setFilterName(const std::string& name);
    // Returns the stored name; the argument is not used.
    std::string getFilterName(const std::string& unused) const;

    // Lower priority first.
    bool operator<(const KivVoiceCaptureFilterBase& other);

    // Under the filter's lock: copies the format, then calls onSettingChanged.
    void setEncodeConfig(const AudioCodecInfo& info);
    AudioCodecInfo getEncodeConfig();
    // Under the filter's lock: calls onSettingChanged.
    void updateSetting();

private:
    KivVoiceCaptureFilterBase(const KivVoiceCaptureFilterBase&);
    KivVoiceCaptureFilterBase& operator=(const KivVoiceCaptureFilterBase&);

    static unsigned int generateId();

protected:
    int32_t priority;
    std::string filterName;
    AudioCodecInfo encodeConfig;
    boost::mutex settingLock;

private:
    uint32_t id;
    bool active;  // read on the capture thread, written by host threads: accessed atomically
};

}  // namespace KivVoice
