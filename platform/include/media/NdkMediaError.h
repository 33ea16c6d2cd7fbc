#pragma once

// Status codes of the media and camera NDK calls: AMEDIA_OK or a negative error.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AMEDIA_OK = 0,
  AMEDIA_ERROR_UNKNOWN = -10000,
  AMEDIA_ERROR_UNSUPPORTED = -10002,
  AMEDIA_ERROR_INVALID_OBJECT = -10003,
  AMEDIA_ERROR_INVALID_PARAMETER = -10004,
  AMEDIA_IMGREADER_ERROR_BASE = -30000,
  AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE = AMEDIA_IMGREADER_ERROR_BASE - 1,
  AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED = AMEDIA_IMGREADER_ERROR_BASE - 2,
} media_status_t;

#ifdef __cplusplus
}
#endif
