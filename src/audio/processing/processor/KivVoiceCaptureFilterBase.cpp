#include "kivvoice/KivVoiceCaptureFilterBase.h"

#include <atomic>

namespace KivVoice {

namespace {
// Shared by every capture filter of the process; separate from the render
// filters' counter.
std::atomic<uint32_t> g_nextCaptureFilterId{0};
}  // namespace

// The active flag and the priority are plain fields of the exported layout;
// host threads write them while the capture thread reads them, so they are
// accessed atomically.

KivVoiceCaptureFilterBase::KivVoiceCaptureFilterBase() : priority(0), id(generateId()), active(true) {}

KivVoiceCaptureFilterBase::~KivVoiceCaptureFilterBase() {}

unsigned int KivVoiceCaptureFilterBase::generateId() {
    return g_nextCaptureFilterId.fetch_add(1, std::memory_order_relaxed);
}

unsigned int KivVoiceCaptureFilterBase::getId() { return id; }

void KivVoiceCaptureFilterBase::setActivate(bool value) { __atomic_store_n(&active, value, __ATOMIC_RELAXED); }

bool KivVoiceCaptureFilterBase::getActivate() const { return __atomic_load_n(&active, __ATOMIC_RELAXED); }

void KivVoiceCaptureFilterBase::setPriority(int value) { __atomic_store_n(&priority, value, __ATOMIC_RELAXED); }

int KivVoiceCaptureFilterBase::getPriority() const { return __atomic_load_n(&priority, __ATOMIC_RELAXED); }

bool KivVoiceCaptureFilterBase::process(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!getActivate()) return false;
    boost::mutex::scoped_lock lock(settingLock);
    return onProcess(pcm, bytes, info);
}

void KivVoiceCaptureFilterBase::setFilterName(const std::string& name) { filterName = name; }

std::string KivVoiceCaptureFilterBase::getFilterName(const std::string&) const { return filterName; }

bool KivVoiceCaptureFilterBase::operator<(const KivVoiceCaptureFilterBase& other) {
    return getPriority() < other.getPriority();
}

void KivVoiceCaptureFilterBase::setEncodeConfig(const AudioCodecInfo& info) {
    boost::mutex::scoped_lock lock(settingLock);
    encodeConfig = info;
    onSettingChanged();
}

AudioCodecInfo KivVoiceCaptureFilterBase::getEncodeConfig() { return encodeConfig; }

void KivVoiceCaptureFilterBase::updateSetting() {
    boost::mutex::scoped_lock lock(settingLock);
    onSettingChanged();
}

}  // namespace KivVoice
