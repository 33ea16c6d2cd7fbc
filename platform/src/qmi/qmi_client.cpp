// The QMI client library on the host, over the registered device management service.

#include <host/qmi.h>
#include <qmi/device_management_service_v01.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

// Handles to it are compared by address; the field holds nothing that is read.
struct qmi_idl_service_object {
  int unused;
};

// Shares ownership of the service it connected to, so requests and the final Disconnect reach that
// one even after another is registered.
struct qmi_client_struct {
  std::shared_ptr<host::qmi::DeviceManagementService> service;
};

namespace host {
namespace qmi {

namespace {
std::mutex g_mutex;
std::atomic<int> g_open_clients{0};
std::shared_ptr<DeviceManagementService>& Service() {
  static auto* service = new std::shared_ptr<DeviceManagementService>();
  return *service;
}
// Hands out a copy taken under the lock, so callers use the service without holding g_mutex and a
// replacement cannot destroy it during the call.
std::shared_ptr<DeviceManagementService> CurrentService() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Service();
}
const qmi_idl_service_object kDmsServiceObject{0};
}  // namespace

// Null unregisters: lookups then give no service object and new clients get QMI_SERVICE_ERR.
void SetDeviceManagementService(std::shared_ptr<DeviceManagementService> service) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Service() = std::move(service);
}

int OpenClients() { return g_open_clients.load(); }

}  // namespace qmi
}  // namespace host

extern "C" {

qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t idl_maj_version,
                                                                int32_t idl_min_version,
                                                                int32_t library_version) {
  auto service = host::qmi::CurrentService();
  if (service == nullptr ||
      !service->HasServiceObject(idl_maj_version, idl_min_version, library_version)) {
    return nullptr;
  }
  return &host::qmi::kDmsServiceObject;
}

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj,
                                               qmi_service_instance /*instance_id*/,
                                               qmi_client_ind_cb /*ind_cb*/,
                                               void* /*ind_cb_data*/,
                                               qmi_client_os_params* /*os_params*/,
                                               unsigned int /*timeout*/,
                                               qmi_client_type* user_handle) {
  // The service object must be the very one that dms_get_service_object_internal_v01 returns; its
  // address is the check.
  if (service_obj != &host::qmi::kDmsServiceObject || user_handle == nullptr) {
    return QMI_INTERNAL_ERR;
  }
  // Looked up again, since the service may have been replaced or unregistered after the object was
  // handed out.
  auto service = host::qmi::CurrentService();
  if (service == nullptr) return QMI_SERVICE_ERR;
  // A Connect error goes back unchanged, with user_handle unwritten and the client count as it
  // was.
  const int error = service->Connect();
  if (error != QMI_NO_ERR) return error;
  auto* client = new (std::nothrow) qmi_client_struct{service};
  // Connect has succeeded by now, so it is undone before failing; nothrow keeps an allocation
  // failure an error code for the C caller.
  if (client == nullptr) {
    service->Disconnect();
    return QMI_INTERNAL_ERR;
  }
  ++host::qmi::g_open_clients;
  *user_handle = client;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id,
                                               void* req_c_struct, unsigned int req_c_struct_len,
                                               void* resp_c_struct,
                                               unsigned int resp_c_struct_len,
                                               unsigned int /*timeout_msecs*/) {
  if (user_handle == nullptr || resp_c_struct == nullptr) return QMI_INTERNAL_ERR;
  return user_handle->service->Send(msg_id, req_c_struct, req_c_struct_len, resp_c_struct,
                                    resp_c_struct_len);
}

// Undoes a successful qmi_client_init_instance. The handle is deleted here, so it must not be used
// again, not even for a second release.
qmi_client_error_type qmi_client_release(qmi_client_type user_handle) {
  if (user_handle == nullptr) return QMI_INTERNAL_ERR;
  user_handle->service->Disconnect();
  delete user_handle;
  --host::qmi::g_open_clients;
  return QMI_NO_ERR;
}

}  // extern "C"
