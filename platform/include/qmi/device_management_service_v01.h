#pragma once

// The modem's device management service (DMS), version 1: the service object and the reply of
// the serial-number query.

#include <qmi/qmi_client.h>

#include <cstddef>
#include <cstdint>

extern "C" {

#define QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01 0x0025
#define QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_RESP_V01 0x0025

#define QMI_RESULT_SUCCESS_V01 0
#define QMI_RESULT_FAILURE_V01 1

#define QMI_DMS_ESN_MAX_V01 32
#define QMI_DMS_IMEI_MAX_V01 32
#define QMI_DMS_MEID_MAX_V01 32

typedef struct {
  int32_t result;  // QMI_RESULT_SUCCESS_V01 or QMI_RESULT_FAILURE_V01
  int32_t error;   // the service's error when the result is a failure
} qmi_response_type_v01;

// Each text is NUL-terminated; a value is reported only when its flag is set.
typedef struct {
  qmi_response_type_v01 resp;
  uint8_t esn_valid;
  char esn[QMI_DMS_ESN_MAX_V01 + 1];
  uint8_t imei_valid;
  char imei[QMI_DMS_IMEI_MAX_V01 + 1];
  uint8_t meid_valid;
  char meid[QMI_DMS_MEID_MAX_V01 + 1];
  uint8_t imeisv_svn_valid;
  char imeisv_svn[3];
  uint8_t reserved[254];
} dms_get_device_serial_numbers_resp_msg_v01;

static_assert(offsetof(dms_get_device_serial_numbers_resp_msg_v01, imei_valid) == 42, "layout");
static_assert(offsetof(dms_get_device_serial_numbers_resp_msg_v01, imei) == 43, "layout");
static_assert(offsetof(dms_get_device_serial_numbers_resp_msg_v01, meid_valid) == 76, "layout");
static_assert(offsetof(dms_get_device_serial_numbers_resp_msg_v01, meid) == 77, "layout");
static_assert(sizeof(dms_get_device_serial_numbers_resp_msg_v01) == 368, "layout");

// The service object of the given interface version; null when the library does not carry it.
qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t idl_maj_version,
                                                                int32_t idl_min_version,
                                                                int32_t library_version);

}  // extern "C"
