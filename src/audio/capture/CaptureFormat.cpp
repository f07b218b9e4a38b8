#include "audio/capture/CaptureFormat.h"

#include <limits>

#include "audio/common/StreamLimits.h"
#include "kivhost/Logger.h"

namespace KivVoice {

int64_t captureFrameBytes(const AudioCodecInfo& info) {
    const int64_t bytes = streamFrameBytes(info);
    if (bytes > std::numeric_limits<int32_t>::max() || bytes < std::numeric_limits<int32_t>::min()) return -1;
    return bytes;
}

bool checkCaptureFormat(const AudioCodecInfo& info, const wchar_t* who) {
    bool ok = info.sampleRate > 0 && (info.channels == 1 || info.channels == 2) && info.packetTime > 0;
    if (ok) {
        const int64_t bytesPerSecond = int64_t(info.sampleRate) * 2 * info.channels;
        ok = captureFrameBytes(info) > 0 && bytesPerSecond <= std::numeric_limits<int32_t>::max() &&
             withinStreamLimits(info);
    }
    if (!ok)
        Logger::LogW(3, L"KivVoice", L"capture_format_refused|by=%s, rate=%d, ch=%d, ptime=%d", who,
                     info.sampleRate, info.channels, info.packetTime);
    return ok;
}

bool checkEncoderFormat(const AudioCodecInfo& info, int32_t codecType, const wchar_t* who) {
    const bool opus = codecType == 1;
    const bool ok = opus ? info.sampleRate == 24000 && info.channels == 1 && info.packetTime == 40
                         : info.sampleRate == 16000 && (info.channels == 1 || info.channels == 2) &&
                               info.packetTime == 40;
    if (!ok)
        Logger::LogW(3, L"KivVoice",
                     L"capture_format_refused|by=%s, reason=encoder, codec=%s, rate=%d, ch=%d, ptime=%d", who,
                     opus ? L"opus" : L"speex", info.sampleRate, info.channels, info.packetTime);
    return ok;
}

}  // namespace KivVoice
