#pragma once

// Host construction of camera images, for tests and the simulated cameras.

#include <media/NdkImage.h>

#include <cstdint>

namespace host {

// A new image described by the given values. The image takes ownership of `buffer`, which may
// be null for an image without a hardware buffer; AImage_delete releases both.
AImage* NewAImage(AHardwareBuffer* buffer, int32_t width, int32_t height, int32_t format,
                  int64_t timestamp_ns);

}  // namespace host
