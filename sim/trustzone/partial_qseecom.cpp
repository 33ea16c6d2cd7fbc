// An installation of the client library that lacks all but its first function.
#include <QSEEComAPI.h>

extern "C" int QSEECom_start_app(QSEECom_handle** clnt_handle, const char*, const char*,
                                 uint32_t) {
  if (clnt_handle != nullptr) *clnt_handle = nullptr;
  return -1;
}
