/*
 * Gives each newly constructed render filter a process-wide id and gates its onProcess hook behind
 * an active flag that can be switched while audio plays.
 */
#include "kivvoice/KivVoiceRenderFilterBase.h"

#include <atomic>

namespace KivVoice {

namespace {
// Separate from the capture filters' counter.
std::atomic<uint32_t> g_nextRenderFilterId{0};
}  // namespace

// The active flag and the priority are written by host threads while the play
// thread reads them; the layout keeps plain fields, accessed atomically.

KivVoiceRenderFilterBase::KivVoiceRenderFilterBase() : id(generateId()), active(true), priority(0) {}

// The copy keeps the source's id instead of drawing a new one, so a chain that is unique by id
// takes both for the same filter.
KivVoiceRenderFilterBase::KivVoiceRenderFilterBase(const KivVoiceRenderFilterBase& other)
    : id(other.id), active(other.getActivate()), priority(other.getPriority()) {}

KivVoiceRenderFilterBase& KivVoiceRenderFilterBase::operator=(const KivVoiceRenderFilterBase& other) {
    if (this != &other) {
        id = other.id;
        setActivate(other.getActivate());
        setPriority(other.getPriority());
    }
    return *this;
}

KivVoiceRenderFilterBase::~KivVoiceRenderFilterBase() {}

// Relaxed order keeps the flag itself whole but publishes nothing else: data that onProcess reads
// needs its own synchronisation.
void KivVoiceRenderFilterBase::setActivate(bool value) { __atomic_store_n(&active, value, __ATOMIC_RELAXED); }

bool KivVoiceRenderFilterBase::getActivate() const { return __atomic_load_n(&active, __ATOMIC_RELAXED); }

void KivVoiceRenderFilterBase::setPriority(int value) { __atomic_store_n(&priority, value, __ATOMIC_RELAXED); }

int KivVoiceRenderFilterBase::getPriority() const { return __atomic_load_n(&priority, __ATOMIC_RELAXED); }

unsigned int KivVoiceRenderFilterBase::getId() { return id; }

// The flag is read once per call, so deactivating does not interrupt an onProcess already running.
void KivVoiceRenderFilterBase::process(int timestamp, const char* pcm, int bytes) {
    if (getActivate()) onProcess(timestamp, pcm, bytes);
}

bool KivVoiceRenderFilterBase::operator<(const KivVoiceRenderFilterBase& other) {
    return getPriority() < other.getPriority();
}

// fetch_add returns the value before the increment: the first filter gets 0, the next 1.
unsigned int KivVoiceRenderFilterBase::generateId() {
    return g_nextRenderFilterId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace KivVoice
