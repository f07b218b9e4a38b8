// Pieces shared by the DirectSound capture and render objects.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "faults_internal.h"
#include "handles.h"
#include "kivwin/dsound.h"
#include "vdevices.h"

namespace kivsim {
namespace detail {

// Regions handed out by Lock and not yet unlocked.
class LockList {
public:
    HRESULT lock(BYTE* mem, DWORD size, DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                 LPDWORD bytes2) {
        if (!part1 || !bytes1) return DSERR_INVALIDPARAM;
        if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
        DWORD first = std::min(bytes, size - offset);
        DWORD second = bytes - first;
        if (second > 0 && (!part2 || !bytes2)) return DSERR_INVALIDPARAM;
        *part1 = mem + offset;
        *bytes1 = first;
        if (part2) *part2 = second ? mem : nullptr;
        if (bytes2) *bytes2 = second;
        held_.push_back(Region{mem + offset, first, second ? mem : nullptr, second});
        return DS_OK;
    }

    // True when the parts match a region handed out (lengths may be shorter).
    bool unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->p1 != part1 || bytes1 > it->n1) continue;
            if (part2 != it->p2 && !(part2 == nullptr && bytes2 == 0)) continue;
            if (bytes2 > it->n2) continue;
            held_.erase(it);
            return true;
        }
        return false;
    }

    void clear() { held_.clear(); }

private:
    struct Region {
        void* p1;
        DWORD n1;
        void* p2;
        DWORD n2;
    };
    std::vector<Region> held_;
};

class NotificationList {
public:
    HRESULT set(DWORD count, LPCDSBPOSITIONNOTIFY positions, DWORD size) {
        if (count > 0 && !positions) return DSERR_INVALIDPARAM;
        for (DWORD i = 0; i < count; ++i) {
            if (positions[i].dwOffset != DSBPN_OFFSETSTOP && positions[i].dwOffset >= size) return DSERR_INVALIDPARAM;
            if (!lookupHandleLocked(positions[i].hEventNotify)) return DSERR_INVALIDPARAM;
        }
        list_.assign(positions, positions + count);
        return DS_OK;
    }

    // Events of the offsets inside [start, start + bytes) of a ring of `size`
    // bytes, in crossing order.
    std::vector<HANDLE> crossed(DWORD start, uint64_t bytes, DWORD size) const {
        std::vector<std::pair<uint64_t, size_t>> hits;
        for (size_t i = 0; i < list_.size(); ++i) {
            DWORD o = list_[i].dwOffset;
            if (o == DSBPN_OFFSETSTOP) continue;
            uint64_t d = (static_cast<uint64_t>(o) + size - start) % size;
            if (d < bytes) hits.emplace_back(d, i);
        }
        std::sort(hits.begin(), hits.end());
        std::vector<HANDLE> out;
        for (auto& h : hits) out.push_back(list_[h.second].hEventNotify);
        return out;
    }

    // Bytes from `start` until the cursor has passed the next offset; 0 for none.
    uint64_t bytesToNext(DWORD start, DWORD size) const {
        uint64_t best = 0;
        for (const auto& n : list_) {
            if (n.dwOffset == DSBPN_OFFSETSTOP) continue;
            uint64_t d = (static_cast<uint64_t>(n.dwOffset) + size - start) % size + 1;
            if (best == 0 || d < best) best = d;
        }
        return best;
    }

    void fireStop(Device& dev) const {
        for (const auto& n : list_)
            if (n.dwOffset == DSBPN_OFFSETSTOP) notifyLocked(dev, n.hEventNotify);
    }

private:
    std::vector<DSBPOSITIONNOTIFY> list_;
};

// Holds core().m for one call on `object` of `device` and tells whether a
// fault rule makes the call fail (with `hr`).
struct CallGuard : std::lock_guard<std::mutex> {
    bool failed;
    HRESULT hr = DS_OK;
    CallGuard(const char* call, const void* object, const GUID& device) : std::lock_guard<std::mutex>(core().m) {
        failed = faultLocked(call, object, device, &hr);
    }
};

// Registers a buffer with its device, and takes it off again (core().m held).
inline void attachStreamLocked(Device& dev, Stream* stream) {
    dev.streams.push_back(stream);
    ++dev.stats.liveBuffers;
}

inline void detachStreamLocked(Device& dev, Stream* stream) {
    auto& s = dev.streams;
    s.erase(std::remove(s.begin(), s.end(), stream), s.end());
    --dev.stats.liveBuffers;
}

// The checks a buffer creation call starts with; clears *buffer once it can.
template <typename Desc, typename Buffer>
HRESULT checkCreateArgs(const Desc* desc, DWORD win32Size, Buffer** buffer, LPUNKNOWN outer) {
    if (!buffer) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (!desc || (desc->dwSize != sizeof(Desc) && desc->dwSize != win32Size)) return DSERR_INVALIDPARAM;
    return DS_OK;
}

// A new buffer's format and size: PCM, whole frames, at least `minBytes`
// and one frame, at most DSBSIZE_MAX.
inline HRESULT checkBufferFormat(const WAVEFORMATEX* format, DWORD bytes, DWORD minBytes) {
    if (!format) return DSERR_INVALIDPARAM;
    if (!validPcmFormat(format)) return DSERR_BADFORMAT;
    if (bytes < std::max<DWORD>(minBytes, format->nBlockAlign) || bytes > DSBSIZE_MAX ||
        bytes % format->nBlockAlign != 0)
        return DSERR_INVALIDPARAM;
    return DS_OK;
}

// Reads a control the buffer was created with (`control` among its flags).
template <typename T, typename V>
HRESULT readControl(DWORD flags, DWORD control, T* out, V value) {
    if (!out) return DSERR_INVALIDPARAM;
    if (!(flags & control)) return DSERR_CONTROLUNAVAIL;
    *out = static_cast<T>(value);
    return DS_OK;
}

inline HRESULT fillCaps(DSBCAPS* caps, DWORD flags, DWORD bytes) {
    if (!caps || caps->dwSize != sizeof(DSBCAPS)) return DSERR_INVALIDPARAM;
    caps->dwFlags = flags;
    caps->dwBufferBytes = bytes;
    caps->dwUnlockTransferRate = 0;
    caps->dwPlayCpuOverhead = 0;
    return DS_OK;
}

inline HRESULT copyFormat(const WAVEFORMATEX& fmt, LPWAVEFORMATEX out, DWORD allocated, LPDWORD written) {
    if (!out) {
        if (!written) return DSERR_INVALIDPARAM;
        *written = sizeof(WAVEFORMATEX);
        return DS_OK;
    }
    if (allocated < sizeof(WAVEFORMATEX)) return DSERR_INVALIDPARAM;
    std::memcpy(out, &fmt, sizeof(WAVEFORMATEX));
    if (written) *written = sizeof(WAVEFORMATEX);
    return DS_OK;
}

HRESULT createCaptureDeviceLocked(std::shared_ptr<Device> dev, IDirectSoundCapture8** out);
HRESULT createRenderDeviceLocked(std::shared_ptr<Device> dev, IDirectSound8** out);

}  // namespace detail
}  // namespace kivsim
