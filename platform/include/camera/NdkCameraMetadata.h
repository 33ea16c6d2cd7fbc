#pragma once

// Camera metadata: the characteristics of a camera and the settings and results of captures.

#include <camera/NdkCameraError.h>
#include <camera/NdkCameraMetadataTags.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraMetadata ACameraMetadata;

typedef struct ACameraMetadata_rational {
  int32_t numerator;
  int32_t denominator;
} ACameraMetadata_rational;

// One entry, read-only. `count` values of `type` at `data`; the pointers stay valid as long as
// the metadata object does. An entry may hold no values (count 0).
typedef struct ACameraMetadata_const_entry {
  uint32_t tag;
  uint8_t type;
  uint32_t count;
  union {
    const uint8_t* u8;
    const int32_t* i32;
    const float* f;
    const int64_t* i64;
    const double* d;
    const ACameraMetadata_rational* r;
  } data;
} ACameraMetadata_const_entry;

// ACAMERA_ERROR_METADATA_NOT_FOUND when the tag is absent.
camera_status_t ACameraMetadata_getConstEntry(const ACameraMetadata* metadata, uint32_t tag,
                                              ACameraMetadata_const_entry* entry);
ACameraMetadata* ACameraMetadata_copy(const ACameraMetadata* src);
void ACameraMetadata_free(ACameraMetadata* metadata);

#ifdef __cplusplus
}
#endif
