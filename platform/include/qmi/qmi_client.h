#pragma once

// QMI client library: connects to a modem service and sends it synchronous requests.

#include <cstdint>

extern "C" {

struct qmi_idl_service_object;
typedef const qmi_idl_service_object* qmi_idl_service_object_type;

struct qmi_client_struct;
typedef qmi_client_struct* qmi_client_type;

typedef int qmi_client_error_type;

typedef void (*qmi_client_ind_cb)(qmi_client_type user_handle, unsigned int msg_id,
                                  void* ind_buf, unsigned int ind_buf_len, void* ind_cb_data);

typedef struct {
  int unused;
} qmi_client_os_params;

typedef unsigned int qmi_service_instance;

#define QMI_NO_ERR 0
#define QMI_INTERNAL_ERR (-1)
#define QMI_SERVICE_ERR (-2)
#define QMI_TIMEOUT_ERR (-3)
#define QMI_XPORT_BUSY_ERR (-5)
#define QMI_CLIENT_INSTANCE_ANY 0xFFFF

// Connects to an instance of the service; 0 and a client in `*user_handle` on success.
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj,
                                               qmi_service_instance instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params* os_params,
                                               unsigned int timeout, qmi_client_type* user_handle);

// Sends one request and waits for its reply, which fills `resp_c_struct` (`resp_c_struct_len`
// bytes). 0 on success; the reply carries the service's own result.
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id,
                                               void* req_c_struct, unsigned int req_c_struct_len,
                                               void* resp_c_struct,
                                               unsigned int resp_c_struct_len,
                                               unsigned int timeout_msecs);

qmi_client_error_type qmi_client_release(qmi_client_type user_handle);

}  // extern "C"
