#pragma once

#include <QSEEComAPI.h>

namespace android {
namespace biometrics {
namespace face {

// The TrustZone client library, opened at run time, and the functions of it this system uses.
struct QSEEComAPI {
  void* handle = nullptr;  // from dlopen
  int (*start_app)(QSEECom_handle** handle, const char* path, const char* name,
                   uint32_t sb_size) = nullptr;
  int (*start_app_v2)(QSEECom_handle** handle, const char* name, unsigned char* image,
                      uint32_t size, uint32_t sb_size) = nullptr;
  int (*shutdown_app)(QSEECom_handle** handle) = nullptr;
  int (*send_cmd)(QSEECom_handle* handle, void* send_buf, uint32_t send_len, void* resp_buf,
                  uint32_t resp_len) = nullptr;
  int (*send_modified_cmd)(QSEECom_handle* handle, void* send_buf, uint32_t send_len,
                           void* resp_buf, uint32_t resp_len,
                           QSEECom_ion_fd_info* ion_fds) = nullptr;
  int (*send_modified_cmd_64)(QSEECom_handle* handle, void* send_buf, uint32_t send_len,
                              void* resp_buf, uint32_t resp_len,
                              QSEECom_ion_fd_info* ion_fds) = nullptr;
  int (*set_bandwidth)(QSEECom_handle* handle, bool high) = nullptr;
  int (*get_app_info)(QSEECom_handle* handle, qseecom_app_info* info) = nullptr;
  int (*app_load_query)(QSEECom_handle* handle, char* name) = nullptr;
};

// Opens "libQSEEComAPI.so" and resolves its functions into `api`. False when the library cannot
// be opened or lacks one of them (it then stays open).
bool LoadQseeCom(QSEEComAPI* api);

// Starts the application `name` from the image file at `path` with a shared buffer of
// `sb_size` bytes and asks for high bus bandwidth. 0 on success, with *handle set; a negative
// value on failure, with *handle null.
int StartTrustZoneApp(QSEEComAPI* api, QSEECom_handle** handle, const char* name,
                      const char* path, int sb_size);

// True exactly when the secure world still has the application `name` loaded.
bool CheckAppExistence(QSEEComAPI* api, QSEECom_handle* handle, const char* name);

}  // namespace face
}  // namespace biometrics
}  // namespace android
