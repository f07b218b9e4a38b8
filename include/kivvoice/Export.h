#pragma once
// Marks what the voice module exports; everything else is hidden.
#define KIV_EXPORT __attribute__((visibility("default")))
