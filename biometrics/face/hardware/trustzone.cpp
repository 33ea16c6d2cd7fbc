// Opens the TrustZone client library at run time and starts applications in the secure world
// through the function pointers found there. LoadQseeCom() fills a QSEEComAPI table that the
// caller owns, and the other functions work only through that table, so loading comes first.
// StartTrustZoneApp() reads an image file into memory, hands it to the library, then checks that
// the started application is marked 64 bit and asks for high bandwidth. Failures of a start go
// both to the log and to stderr.
#define LOG_TAG "BiometricsFace@1.0-Autocal"

#include "biometrics/face/hardware/trustzone.h"

#include <android-base/logging.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace android {
namespace biometrics {
namespace face {

namespace {

constexpr char kQseeComLibrary[] = "libQSEEComAPI.so";
// What the load query answers for an application that is loaded.
constexpr int kAppLoaded = -4;

// `T` is deduced from the field being filled, so the field's declared signature is what later
// calls use; dlsym() matches the name alone. A symbol that is not found stores null.
template <typename T>
bool Resolve(void* library, const char* symbol, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, symbol));
  return *out != nullptr;
}

// Reads the whole file; short reads are retried until the end of the file, which must come at
// `size` bytes. A negative result of read(2) is returned as it is, an early end as -1.
ssize_t ReadImage(int fd, unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    // A signal that arrives before any data was read is no error; the same range is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return n;
    if (n == 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool LoadQseeCom(QSEEComAPI* api) {
  if (api == nullptr) return false;
  api->handle = dlopen(kQseeComLibrary, RTLD_NOW);
  if (api->handle == nullptr) {
    LOG(ERROR) << "Failed to load qseecom library";
    return false;
  }
  // Each lookup stands to the left of `&& ok`, so it runs even after an earlier one has failed:
  // the functions that exist are filled in, and one missing name is enough for false.
  bool ok = Resolve(api->handle, "QSEECom_start_app", &api->start_app);
  ok = Resolve(api->handle, "QSEECom_start_app_V2", &api->start_app_v2) && ok;
  ok = Resolve(api->handle, "QSEECom_shutdown_app", &api->shutdown_app) && ok;
  ok = Resolve(api->handle, "QSEECom_send_cmd", &api->send_cmd) && ok;
  ok = Resolve(api->handle, "QSEECom_send_modified_cmd", &api->send_modified_cmd) && ok;
  ok = Resolve(api->handle, "QSEECom_send_modified_cmd_64", &api->send_modified_cmd_64) && ok;
  ok = Resolve(api->handle, "QSEECom_set_bandwidth", &api->set_bandwidth) && ok;
  ok = Resolve(api->handle, "QSEECom_get_app_info", &api->get_app_info) && ok;
  ok = Resolve(api->handle, "QSEECom_app_load_query", &api->app_load_query) && ok;
  if (!ok) {
    LOG(ERROR) << "Failed to resolve symbol(s) against qseecom library";
    return false;
  }
  return true;
}

int StartTrustZoneApp(QSEEComAPI* api, QSEECom_handle** handle, const char* name,
                      const char* path, int sb_size) {
  // A table left incomplete by a failed LoadQseeCom() is caught here, before the file is touched.
  // A negative `sb_size` is refused because it is cast to uint32_t below, where -1 would become
  // 4294967295.
  if (api == nullptr || api->start_app_v2 == nullptr || api->get_app_info == nullptr ||
      api->shutdown_app == nullptr || api->set_bandwidth == nullptr || handle == nullptr ||
      name == nullptr || path == nullptr || sb_size < 0) {
    LOG(ERROR) << "Cannot start a TrustZone app without the qseecom library";
    fprintf(stderr, "Cannot start a TrustZone app without the qseecom library\n");
    return -1;
  }
  *handle = nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    LOG(ERROR) << "Cannot open file " << path << " errno = " << error;
    fprintf(stderr, "Cannot open file %s, errno = %d\n", path, error);
    return fd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    LOG(ERROR) << "fstat failed, errno = " << error;
    fprintf(stderr, "fstat failed, errno = %d\n", error);
    close(fd);
    return -1;
  }
  // The library takes the image size as 32 bits.
  const size_t size = static_cast<size_t>(st.st_size);
  unsigned char* image = nullptr;
  // A size of 4294967296 is one over the limit and leaves `image` null, which ends in the same
  // error branch as a failed malloc(). An empty file still gets one byte, since malloc(0) may
  // return null and would look like a failure.
  if (st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= std::numeric_limits<uint32_t>::max()) {
    image = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  }
  if (image == nullptr) {
    LOG(ERROR) << "Malloc failed with size %d" << st.st_size;
    fprintf(stderr, "Malloc failed with size %lld\n", static_cast<long long>(st.st_size));
    close(fd);
    return -1;
  }
  ssize_t read_result = ReadImage(fd, image, size);
  if (read_result < 0) {
    LOG(ERROR) << "Reading from image " << path << " failed.";
    fprintf(stderr, "Reading from image %s failed\n", path);
    free(image);
    close(fd);
    return static_cast<int>(read_result);
  }
  int result = api->start_app_v2(handle, name, image, static_cast<uint32_t>(size),
                                 static_cast<uint32_t>(sb_size));
  // Released before the result is looked at, so the error branches below have only the started
  // application to undo.
  free(image);
  close(fd);
  if (result < 0) {
    LOG(ERROR) << "Error starting app " << name << ": " << result;
    fprintf(stderr, "Error starting app %s: %d\n", name, result);
    *handle = nullptr;
    return result;
  }
  qseecom_app_info info = {};
  result = api->get_app_info(*handle, &info);
  if (result < 0) {
    LOG(ERROR) << "Error getting app info: " << result;
    fprintf(stderr, "error getting app info: %d\n", result);
    // A started application nobody holds a handle to could never be stopped.
    api->shutdown_app(handle);
    *handle = nullptr;
    return result;
  }
  if (!info.is_secure_app_64bit) {
    LOG(ERROR) << "Error - app " << name << "  is not marked as 64 bit";
    fprintf(stderr, "app %s is not marked as secure 64 bit\n", name);
    api->shutdown_app(handle);
    *handle = nullptr;
    return -1;
  }
  // High bandwidth is optional. Its result has a variable of its own, so a refusal such as -22 is
  // reported while the caller still gets `result`, the answer of get_app_info().
  int bandwidth = api->set_bandwidth(*handle, true);
  if (bandwidth < 0) {
    LOG(ERROR) << "Error setting bandwidth to high: " << bandwidth;
    fprintf(stderr, "error setting bandwidth to high: %d\n", bandwidth);
  }
  return result;
}

bool CheckAppExistence(QSEEComAPI* api, QSEECom_handle* handle, const char* name) {
  if (api == nullptr || api->app_load_query == nullptr || name == nullptr) return false;
  // The query takes a non-const name, hence the cast. Answers other than kAppLoaded, 0 included,
  // count as not loaded.
  return api->app_load_query(handle, const_cast<char*>(name)) == kAppLoaded;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
