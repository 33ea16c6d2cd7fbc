#pragma once

// The TrustZone client library ("libQSEEComAPI.so"). Clients open it at run time and resolve the
// functions below by name; this header gives their types.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A client's handle of one started trusted application.
struct QSEECom_handle {
  // The buffer shared with the application (null when it was started with a size of 0). Requests
  // and responses of the send calls lie inside it.
  unsigned char* ion_sbuffer;
};

struct qseecom_app_info {
  bool is_secure_app_64bit;
};

// One ION buffer handed to the application with a modified command: its descriptor, and the
// offset in the request at which the buffer's address is written in transit. Entries whose
// descriptor is 0 are not used.
struct QSEECom_ion_fd_data {
  int32_t fd;
  uint32_t cmd_buf_offset;
};

#define QSEECOM_MAX_ION_FD 4

struct QSEECom_ion_fd_info {
  struct QSEECom_ion_fd_data data[QSEECOM_MAX_ION_FD];
};

// Every function answers 0 (or a non-negative value) on success and a negative value on failure,
// except where noted.
int QSEECom_start_app(struct QSEECom_handle** clnt_handle, const char* path, const char* fname,
                      uint32_t sb_size);
int QSEECom_start_app_V2(struct QSEECom_handle** clnt_handle, const char* appname,
                         unsigned char* trustlet, uint32_t fsize, uint32_t sb_length);
// Stops the application of the handle, frees the handle and clears *handle.
int QSEECom_shutdown_app(struct QSEECom_handle** handle);
int QSEECom_send_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                     void* rcv_buf, uint32_t rbuf_len);
// As QSEECom_send_cmd, with ION buffers whose 32-bit addresses are written into the request.
int QSEECom_send_modified_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                              void* resp_buf, uint32_t rbuf_len,
                              struct QSEECom_ion_fd_info* ifd_data);
// As QSEECom_send_modified_cmd, with 64-bit addresses.
int QSEECom_send_modified_cmd_64(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                                 void* resp_buf, uint32_t rbuf_len,
                                 struct QSEECom_ion_fd_info* ifd_data);
int QSEECom_set_bandwidth(struct QSEECom_handle* handle, bool high);
int QSEECom_get_app_info(struct QSEECom_handle* handle, struct qseecom_app_info* info);
// -4 when an application of that name is loaded, 0 when none is, another negative value on error.
int QSEECom_app_load_query(struct QSEECom_handle* handle, char* app_name);

#ifdef __cplusplus
}
#endif
