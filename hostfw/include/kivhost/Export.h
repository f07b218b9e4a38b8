#pragma once
#define KIVHOST_API __attribute__((visibility("default")))
