#include "audio/render/DirectSoundOutput.h"

#include <algorithm>
#include <cstring>

#include "audio/common/PcmWaveFormat.h"
#include "audio/common/StreamLimits.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/render/IVoiceDataProvider.h"
#include "kivhost/Logger.h"
#include "kivwin/windows.h"

namespace KivVoice {

namespace {

const wchar_t* const kTag = L"KivVoice";
const DWORD kSecondaryFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
                              DSBCAPS_CTRLVOLUME | DSBCAPS_STATIC;

uint32_t ticksSince(DWORD now, DWORD then) { return static_cast<uint32_t>(now - then); }

}  // namespace

bool DirectSoundRenderer::playableFormat(const AudioCodecInfo& f) {
    return f.sampleRate > 0 && f.packetTime > 0 && (f.channels == 1 || f.channels == 2) &&
           static_cast<int64_t>(f.sampleRate) * f.channels * 2 <= 0x7FFFFFFF / 1000 && withinStreamLimits(f);
}

DirectSoundRenderer::DirectSoundRenderer() : device(DSDEVID_DefaultPlayback) {
    std::memset(&waveFormat, 0, sizeof(waveFormat));
}

DirectSoundRenderer::~DirectSoundRenderer() {
    releaseBuffer();
    std::vector<char>().swap(echoRing);
    block.reset();
    silence.reset();
}

void DirectSoundRenderer::requestStop() {
    stopRequested.store(true);
    // Silence the speaker now: until the loop has ended and the buffer is
    // released it would otherwise play its last lap over and over.
    if (buffer != nullptr) buffer->Stop();
    // The stop event is the last one; the play loop never changes the events.
    if (events != nullptr && eventCount > segmentCount && events[segmentCount] != nullptr) {
        SetEvent(events[segmentCount]);
    }
}

bool DirectSoundRenderer::setFormat(const AudioCodecInfo& format) {
    if (!playableFormat(format)) {
        Logger::LogW(3, kTag, L"render_bad_format|rate=%d, channels=%d, packet=%d", format.sampleRate,
                     format.channels, format.packetTime);
        return false;
    }
    channels = format.channels;
    packetTime = format.packetTime;
    segmentMs = 20;
    waveFormat = pcm16WaveFormat(format.sampleRate, format.channels);
    bufferBytes = static_cast<int32_t>(waveFormat.nAvgBytesPerSec * static_cast<uint32_t>(segmentCount * 20) / 1000u);
    // One packet time of silence, in whole sample frames.
    const int64_t frames = static_cast<int64_t>(format.sampleRate) * format.packetTime / 1000;
    silence = boost::make_shared<AudioFrame>();
    silence->data.assign(static_cast<size_t>(std::max<int64_t>(frames, 1)) * waveFormat.nBlockAlign, 0);
    return true;
}

uint32_t DirectSoundRenderer::writeAheadBytes() const {
    const uint32_t align = waveFormat.nBlockAlign ? waveFormat.nBlockAlign : 1;
    const uint32_t bytes = waveFormat.nAvgBytesPerSec * kWriteAheadMs / 1000;
    return bytes / align * align;
}

bool DirectSoundRenderer::zeroWholeBuffer() {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    if (buffer->Lock(0, static_cast<DWORD>(bufferBytes), &p1, &n1, &p2, &n2, 0) != DS_OK) return false;
    if (p1 != nullptr) std::memset(p1, 0, n1);
    if (p2 != nullptr) std::memset(p2, 0, n2);
    return buffer->Unlock(p1, n1, p2, n2) == DS_OK;
}

void DirectSoundRenderer::closeEvents() {
    if (events != nullptr) {
        for (int32_t i = 0; i <= segmentCount; ++i) {
            if (events[i] != nullptr) CloseHandle(events[i]);
        }
        delete[] events;
        events = nullptr;
    }
    eventCount = 0;
}

bool DirectSoundRenderer::createBuffer() {
    releaseBuffer();
    if (channels == 0) {
        Logger::LogW(3, kTag, L"render_no_format");
        return false;
    }
    events = new HANDLE[segmentCount + 1]();

    // Any failure below releases what was made so far: no half-made output.
    auto fail = [this]() {
        releaseBuffer();
        return false;
    };

    if (FAILED(DirectSoundCreate8(&device, &dsound, nullptr)) || dsound == nullptr) {
        if (dsound != nullptr) {
            dsound->Release();
            dsound = nullptr;
        }
        if (FAILED(DirectSoundCreate8(nullptr, &dsound, nullptr)) || dsound == nullptr) {
            if (dsound != nullptr) {
                dsound->Release();
                dsound = nullptr;
            }
            Logger::LogW(3, kTag, L"render_create_ds");
            return fail();
        }
    }
    if (FAILED(dsound->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY))) {
        Logger::LogW(3, kTag, L"render_set_coop_level");
        return fail();
    }

    DSBUFFERDESC desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(DSBUFFERDESC);
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    IDirectSoundBuffer* primary = nullptr;
    if (FAILED(dsound->CreateSoundBuffer(&desc, &primary, nullptr)) || primary == nullptr) {
        Logger::LogW(3, kTag, L"render_create_primary");
        return fail();
    }
    if (FAILED(primary->SetFormat(&waveFormat))) {
        Logger::LogW(3, kTag, L"set_wf_error");
        primary->Release();
        return fail();
    }
    primary->Release();

    int32_t size = 2;
    while (size < bufferBytes) size *= 2;
    bufferBytes = size;

    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(DSBUFFERDESC);
    desc.dwFlags = kSecondaryFlags;
    desc.dwBufferBytes = static_cast<DWORD>(bufferBytes);
    desc.lpwfxFormat = &waveFormat;
    if (FAILED(dsound->CreateSoundBuffer(&desc, &buffer, nullptr)) || buffer == nullptr) {
        buffer = nullptr;
        Logger::LogW(3, kTag, L"create_ds_buf");
        return fail();
    }
    if (!zeroWholeBuffer()) return fail();
    if (FAILED(buffer->SetCurrentPosition(0))) Logger::LogW(3, kTag, L"set_sound_play_pos");

    std::vector<DSBPOSITIONNOTIFY> positions(static_cast<size_t>(segmentCount + 1));
    for (int32_t i = 0; i <= segmentCount; ++i) {
        events[i] = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        if (events[i] == nullptr) {
            Logger::LogW(3, kTag, L"render_create_event");
            return fail();
        }
        positions[i].dwOffset = i < segmentCount
                                    ? static_cast<DWORD>((i + 1) * bufferBytes / segmentCount - 1)
                                    : DSBPN_OFFSETSTOP;
        positions[i].hEventNotify = events[i];
    }
    eventCount = segmentCount + 1;

    if (FAILED(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify))) ||
        notify == nullptr) {
        notify = nullptr;
        Logger::LogW(3, kTag, L"sbuf_set_noti");
        return fail();
    }
    const HRESULT hr = notify->SetNotificationPositions(static_cast<DWORD>(eventCount), positions.data());
    notify->Release();
    notify = nullptr;
    if (FAILED(hr)) {
        // Without its notifications the play loop would never wake.
        Logger::LogW(3, kTag, L"sbuf_set_noti");
        return fail();
    }
    Logger::LogW(1, kTag, L"ds_buf_created");
    return true;
}

void DirectSoundRenderer::releaseBuffer() {
    if (notify != nullptr) {
        notify->Release();
        notify = nullptr;
    }
    if (buffer != nullptr) {
        buffer->Stop();
        buffer->Release();
        buffer = nullptr;
        Logger::LogW(1, kTag, L"render_clean_up_buf");
    }
    if (dsound != nullptr) {
        dsound->Release();
        dsound = nullptr;
        Logger::LogW(1, kTag, L"render_clean_up_ds");
    }
    closeEvents();
}

bool DirectSoundRenderer::setVolume(LONG attenuation) {
    if (buffer == nullptr) return false;
    return SUCCEEDED(buffer->SetVolume(attenuation));
}

bool DirectSoundRenderer::getVolume(LONG* attenuation) {
    if (buffer == nullptr || attenuation == nullptr) return false;
    return SUCCEEDED(buffer->GetVolume(attenuation));
}

bool DirectSoundRenderer::restoreLostBuffer() {
    HRESULT hr = buffer->Restore();
    while (FAILED(hr)) {
        Sleep(20);
        hr = buffer->Restore();
        if (SUCCEEDED(hr)) break;
        if (hr != DSERR_BUFFERLOST || stopRequested.load()) return false;
        hr = buffer->Restore();
    }
    Logger::LogW(0, kTag, L"buff_lost");
    buffer->SetCurrentPosition(0);
    zeroWholeBuffer();
    if (stopRequested.load()) return false;
    // A lost buffer has stopped playing: start it again.
    if (FAILED(buffer->Play(0, 0, DSBPLAY_LOOPING))) Logger::LogW(3, kTag, L"sound_output_buf_play");
    return true;
}

void DirectSoundRenderer::writeRegions(void* region1, DWORD length1, void* region2, DWORD length2,
                                       const char* first, int32_t firstLength, const char* second,
                                       int32_t secondLength, int32_t* copied) {
    *copied = 0;
    const int64_t source = static_cast<int64_t>(std::max(firstLength, 0)) + std::max(secondLength, 0);
    const int64_t room = static_cast<int64_t>(region1 ? length1 : 0) + (region2 ? length2 : 0);
    if (source <= 0 || room <= 0) return;
    int64_t todo = std::min(source, room);
    // Source pieces, first then second, into the regions, first then second.
    const char* src[2] = {first, second};
    int64_t srcLen[2] = {std::max(firstLength, 0), std::max(secondLength, 0)};
    char* dst[2] = {static_cast<char*>(region1), static_cast<char*>(region2)};
    int64_t dstLen[2] = {region1 ? static_cast<int64_t>(length1) : 0, region2 ? static_cast<int64_t>(length2) : 0};
    int si = 0, di = 0;
    int64_t so = 0, doff = 0;
    while (todo > 0) {
        while (si < 2 && so >= srcLen[si]) { ++si; so = 0; }
        while (di < 2 && doff >= dstLen[di]) { ++di; doff = 0; }
        if (si >= 2 || di >= 2) break;
        const int64_t n = std::min({todo, srcLen[si] - so, dstLen[di] - doff});
        std::memcpy(dst[di] + doff, src[si] + so, static_cast<size_t>(n));
        so += n;
        doff += n;
        todo -= n;
        *copied += static_cast<int32_t>(n);
    }
}

int32_t DirectSoundRenderer::fillBuffer(uint32_t position, const char* first, int32_t firstLength,
                                        const char* second, int32_t secondLength, int32_t count) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    if (buffer == nullptr || count <= 0 ||
        buffer->Lock(position, static_cast<DWORD>(count), &p1, &n1, &p2, &n2, 0) != DS_OK) {
        Logger::LogW(3, kTag, L"sound_out_buf_lock_error");
        return 0;
    }
    if ((p1 ? n1 : 0) + (p2 ? n2 : 0) == 0) Logger::LogW(3, kTag, L"no_room_to_play");
    int32_t copied = 0;
    writeRegions(p1, n1, p2, n2, first, firstLength, second, secondLength, &copied);
    buffer->Unlock(p1, n1, p2, n2);
    return copied;
}

void DirectSoundRenderer::playLoop(IVoiceDataProvider* provider) {
    if (buffer == nullptr || events == nullptr || eventCount == 0) return;
    if (FAILED(buffer->Play(0, 0, DSBPLAY_LOOPING))) {
        Logger::LogW(3, kTag, L"sound_output_buf_play");
        return;
    }
    buffer->SetCurrentPosition(0);

    const uint32_t size = static_cast<uint32_t>(bufferBytes);
    const uint32_t align = waveFormat.nBlockAlign;
    const uint32_t rate = waveFormat.nSamplesPerSec;
    const uint32_t ahead = writeAheadBytes();
    const float resyncLimitMs = 1.2f * static_cast<float>(segmentCount) * static_cast<float>(segmentMs);
    const DWORD stopIndex = WAIT_OBJECT_0 + static_cast<DWORD>(segmentCount);

    uint32_t writePos = 0;
    DWORD lastTick = GetTickCount();
    // The device has taken what lies before the write cursor when the first
    // wake comes: the first fill starts there, as after a restored buffer.
    bool resync = true;
    // Staged bytes waiting for room in the buffer: [stagedFrom, staging.size()).
    std::vector<char> staging;
    staging.reserve(static_cast<size_t>(bufferBytes) + silence->data.size() * 2);
    size_t stagedFrom = 0;
    echoRing.clear();
    echoRing.reserve(static_cast<size_t>(bufferBytes) + silence->data.size() * 2);
    double heardTime = 0.0;  // 0 = not anchored yet
    boost::shared_ptr<PlaybackBuffer> echoStore;
    bool waitFailing = false;

    // A device that stops notifying (a lost buffer need not notify) is
    // polled: no wait lasts longer than a few segments.
    const DWORD waitLimitMs = static_cast<DWORD>(kWaitLimitSegments * segmentMs);

    for (;;) {
        const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(eventCount), events, FALSE, waitLimitMs);
        // Only the owner's request ends the loop. The stop event fires too
        // when the system stops the buffer (its device went away): that is a
        // wake like a time-out, which looks at the buffer and restores it.
        if (stopRequested.load()) break;
        const bool segmentWake = woke < stopIndex;
        const bool pollWake = woke == stopIndex || woke == WAIT_TIMEOUT;
        if (segmentWake || pollWake) {
            waitFailing = false;
        } else {
            // A failed wait: pause briefly so that a wait that keeps failing
            // does not spin, then fill as on a wake, so that the speaker keeps
            // getting fresh audio until the waits work again.
            if (!waitFailing) Logger::LogW(3, kTag, L"render_wait_failed|%u", static_cast<unsigned>(woke));
            waitFailing = true;
            Sleep(kFailedWaitPauseMs);
            if (stopRequested.load()) break;
        }

        DWORD status = 0;
        if (SUCCEEDED(buffer->GetStatus(&status))) {
            if ((status & DSBSTATUS_BUFFERLOST) != 0) {
                if (!restoreLostBuffer()) continue;
                resync = true;
            } else if ((status & DSBSTATUS_PLAYING) == 0) {
                // Stopped by the system, not lost: play on from where it is.
                Logger::LogW(3, kTag, L"render_buffer_stopped");
                if (FAILED(buffer->Play(0, 0, DSBPLAY_LOOPING))) {
                    Logger::LogW(3, kTag, L"sound_output_buf_play");
                    continue;
                }
                resync = true;
            }
        }
        // The fill is timed by the segments (and, as a stall shows, by how
        // late they come); a poll only looks after the buffer.
        if (pollWake) continue;

        DWORD playCursor = 0, writeCursor = 0;
        if (FAILED(buffer->GetCurrentPosition(&playCursor, &writeCursor))) continue;
        playCursor %= size;
        writeCursor %= size;
        const uint32_t target = (writeCursor + ahead) % size;
        const DWORD tickNow = GetTickCount();
        const double nowMs = playbackClockMs();

        if (resync) {
            // First wake or restored buffer: start writing just at the write cursor.
            resync = false;
            writePos = writeCursor / align * align;
            staging.clear();
            stagedFrom = 0;
            heardTime = 0.0;
        }
        const uint32_t fillStart = writePos;
        uint32_t toWrite = 0;
        if (static_cast<float>(ticksSince(tickNow, lastTick)) > resyncLimitMs) {
            writePos = target;  // after a stall: skip ahead, write nothing this time
        } else {
            toWrite = (target + size - writePos) % size;
        }
        lastTick = tickNow;
        if (toWrite == 0) {
            Sleep(1);
            continue;
        }

        // Pull blocks until enough is staged.
        if (stagedFrom > 0) {
            staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(stagedFrom));
            stagedFrom = 0;
        }
        echoRing.clear();
        int pulls = 0;
        while (staging.size() < toWrite) {
            block.reset();
            const AudioFrame* piece = silence.get();
            if (provider != nullptr && provider->getData(block) && block && !block->data.empty()) {
                piece = block.get();
            }
            // Whole sample frames only: a stray byte would shift the stream for good.
            const size_t bytes = piece->data.size() / align * align;
            if (bytes == 0) piece = silence.get();
            const size_t n = bytes == 0 ? piece->data.size() : bytes;
            staging.insert(staging.end(), piece->data.begin(), piece->data.begin() + static_cast<std::ptrdiff_t>(n));
            if (channels == 1) echoRing.insert(echoRing.end(), piece->data.begin(), piece->data.begin() + n);
            ++pulls;
        }
        block.reset();

        const int32_t staged = static_cast<int32_t>(staging.size() - stagedFrom);
        const int32_t copied = fillBuffer(writePos, staging.data() + stagedFrom, staged, nullptr, 0,
                                          static_cast<int32_t>(toWrite));
        if (copied > 0) {
            writePos = (writePos + static_cast<uint32_t>(copied)) % size;
            stagedFrom += static_cast<size_t>(copied);
            if (static_cast<uint32_t>(copied) != toWrite) {
                Logger::LogW(3, kTag, L"fill_sound_buf|nbtw=%d, fill=%d", static_cast<int>(toWrite), copied);
            }
        } else {
            Logger::LogW(3, kTag, L"fill_sound_buf|nbtw=%d", static_cast<int>(toWrite));
        }

        // Echo reference, mono output only.
        if (pulls > 0 && channels == 1 && !echoRing.empty()) {
            if (!echoStore) {
                PlaybackFormat key;
                key.bitsPerSample = 16;
                key.sampleRate = static_cast<int32_t>(rate);
                key.channels = 1;
                echoStore = PlaybackBuffer::getOrCreate(key);
            }
            if (echoStore) {
                const uint32_t queuedBytes = (fillStart + size - playCursor) % size;
                const int64_t queuedMs = static_cast<int64_t>(queuedBytes / align) * 1000 / rate;
                if (heardTime == 0.0) heardTime = nowMs + static_cast<double>(queuedMs);
                echoStore->write(echoRing.data(), static_cast<int32_t>(echoRing.size()), heardTime);
                const int64_t durationMs = static_cast<int64_t>(echoRing.size() / align) * 1000 / rate;
                heardTime += static_cast<double>(durationMs);
                const double expected = nowMs + static_cast<double>(queuedMs + durationMs);
                if (expected - heardTime > 0.0 || expected - heardTime < -40.0) heardTime = expected;
            }
        }
    }
    // Whatever ended the loop, the buffer must not go on looping stale audio.
    buffer->Stop();
    Logger::LogW(0, kTag, L"thread_exits");
}

}  // namespace KivVoice
