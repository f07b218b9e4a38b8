/*
 * Turns 16-bit PCM into Opus packets with one libopus state that create builds and encode renews.
 * init sets the format and must run before create, because a sample rate of 0 yields no state. A
 * create that fails leaves state_ null and frameSamples_ 0, and encode then consumes nothing.
 */
#include "audio/codec/OpusEncoder.h"

#include <opus/opus.h>

#include "kivhost/Logger.h"

namespace KivVoice {

KOpusEncoder::~KOpusEncoder() {
    if (state_) opus_encoder_destroy(state_);
}

void KOpusEncoder::init() {
    sampleRate_ = 24000;
    channels_ = 1;
    vbr_ = true;
    encodedMs_ = 0;
    frameSamples_ = 0;
    Logger::LogA(0, "MediaEngine", "Init encoder :%d Packet Time:%d Rate:%d", 960, 40, 24000);
}

void KOpusEncoder::create() {
    if (state_) {
        opus_encoder_destroy(state_);
        state_ = nullptr;
    }
    encodedMs_ = 0;
    frameSamples_ = 0;

    int err = OPUS_OK;
    ::OpusEncoder* st = opus_encoder_create(sampleRate_, channels_, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !st) {
        if (st) opus_encoder_destroy(st);
        return;
    }
    state_ = st;
    // 40 ms of samples per channel: 24000 / 25 = 960. Set ahead of the requests below, so that an
    // early return there still leaves the state and its frame size in place.
    frameSamples_ = sampleRate_ / 25;

    // Applied in this order; the first request the codec refuses ends the set-up.
    if (opus_encoder_ctl(st, OPUS_SET_BANDWIDTH(OPUS_AUTO)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_VBR(vbr_ ? 1 : 0)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_VBR_CONSTRAINT(1)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_INBAND_FEC(0)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_COMPLEXITY(10)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_PACKET_LOSS_PERC(20)) != OPUS_OK) return;
    if (opus_encoder_ctl(st, OPUS_SET_BITRATE(channels_ == 1 ? 30000 : 48000)) != OPUS_OK) return;
    opus_encoder_ctl(st, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
}

void KOpusEncoder::encode(const int16_t* pcm, int32_t bytes, EncodedBuffer* out) {
    if (!out) return;
    // Renewal comes before the state check, because create may fail and leave state_ null. create
    // also restarts encodedMs_ at 0.
    if (encodedMs_ > kStateLifetimeMs) create();
    out->consumed = 0;
    if (!state_ || !pcm || bytes <= 0) return;

    // Mono gives 1 x 960 x 2 = 1920 bytes, so 4000 bytes hold n = 2 whole frames and room becomes
    // 7680.
    const int32_t unit = channels_ * frameSamples_ * 2;
    if (unit <= 0) return;
    const int32_t n = bytes / unit;
    if (n < 1 || n > 10) return;

    const int32_t room = 2 * n * unit;
    if (!out->ensure(room)) {
        out->length = 0;
        return;
    }
    const opus_int32 result = opus_encode(state_, pcm, frameSamples_, out->data, room);
    encodedMs_ += 40;
    out->length = result < 0 ? 0 : result;
    if (result > 2048) Logger::LogW(3, L"KivVoice", L"opus_encoder_pkt_too_large|len=%d", int(result));
    out->consumed += n * unit;
}

}  // namespace KivVoice
