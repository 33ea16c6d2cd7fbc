#pragma once

// The metadata tags, types and enumeration values the camera code reads and writes.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum acamera_metadata_tag {
  ACAMERA_CONTROL_AE_TARGET_FPS_RANGE = 0x10005,             // int32[2]: min, max
  ACAMERA_CONTROL_AE_AVAILABLE_TARGET_FPS_RANGES = 0x10013,  // int32[2n]
  ACAMERA_CONTROL_AE_STATE = 0x1001F,                        // byte (acamera_metadata_enum_android_control_ae_state_t)
  ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS = 0xD000A,  // int32[4n]: format, width, height, direction
  ACAMERA_SENSOR_TIMESTAMP = 0xE0010,                        // int64 nanoseconds
  ACAMERA_LOGICAL_MULTI_CAMERA_PHYSICAL_IDS = 0x1A0000,      // byte[n]: NUL-terminated ids back to back
} acamera_metadata_tag_t;

// First tag of the vendor sections.
#define ACAMERA_VENDOR_TAG_START 0x80000000u

enum {
  ACAMERA_TYPE_BYTE = 0,
  ACAMERA_TYPE_INT32 = 1,
  ACAMERA_TYPE_FLOAT = 2,
  ACAMERA_TYPE_INT64 = 3,
  ACAMERA_TYPE_DOUBLE = 4,
  ACAMERA_TYPE_RATIONAL = 5,
};

typedef enum acamera_metadata_enum_acamera_control_ae_state {
  ACAMERA_CONTROL_AE_STATE_INACTIVE = 0,
  ACAMERA_CONTROL_AE_STATE_SEARCHING = 1,
  ACAMERA_CONTROL_AE_STATE_CONVERGED = 2,
  ACAMERA_CONTROL_AE_STATE_LOCKED = 3,
  ACAMERA_CONTROL_AE_STATE_FLASH_REQUIRED = 4,
  ACAMERA_CONTROL_AE_STATE_PRECAPTURE = 5,
} acamera_metadata_enum_android_control_ae_state_t;

typedef enum acamera_metadata_enum_acamera_scaler_available_stream_configurations {
  ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT = 0,
  ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_INPUT = 1,
} acamera_metadata_enum_android_scaler_available_stream_configurations_t;

#ifdef __cplusplus
}
#endif
