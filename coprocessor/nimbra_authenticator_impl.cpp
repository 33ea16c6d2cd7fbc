// Construction, staged bring-up and release, exclusive access and manager death recovery.

#define LOG_TAG "npl"
#define ATRACE_TAG ATRACE_TAG_ALWAYS

#include "coprocessor/nimbra_authenticator_impl.h"

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/trace.h>
#include <fcntl.h>
#include <nimbra/nimbra_vopel.h>

#include <new>
#include <utility>

#include "biometrics/face/thread/threadpool.h"
#include "coprocessor/utils.h"

namespace nimbra {

using android::IBinder;
using android::sp;
using android::wp;
using com::qelvar::nimbra::pelorin::INimbraPelorin;

namespace {

constexpr char kManagerServiceName[] = "nimbra_pelorin";
constexpr char kBinderDriver[] = "/dev/vndbinder";

}  // namespace

// Bring-up runs the init column from top to bottom, release runs the release column from bottom to
// top. The columns are shifted by one row: ReleaseExclusiveAccess stands beside
// LoadPrimaryFirmware, not beside AcquireExclusiveAccess. OnManagerDied uses kStageOpenDriver as a
// row index, so the order of the rows has to match the stage values.
const std::vector<NimbraAuthenticatorImpl::StageRow>& NimbraAuthenticatorImpl::StageTable() {
  // Never deleted, so a worker or binder thread can still read it while statics are destroyed at
  // process exit.
  static const std::vector<StageRow>* const table = new std::vector<StageRow>{
      {kStageConnectService, &NimbraAuthenticatorImpl::InitializeNimbraManagerBinderService,
       &NimbraAuthenticatorImpl::InitializationNoOp},
      {kStageAcquire, &NimbraAuthenticatorImpl::AcquireExclusiveAccess,
       &NimbraAuthenticatorImpl::InitializationNoOp},
      {kStageLoadPrimaryFirmware, &NimbraAuthenticatorImpl::LoadPrimaryFirmware,
       &NimbraAuthenticatorImpl::ReleaseExclusiveAccess},
      {kStageOpenDriver, &NimbraAuthenticatorImpl::OpenDriver,
       &NimbraAuthenticatorImpl::UnloadPrimaryFirmware},
      {kStageInitializeDriver, &NimbraAuthenticatorImpl::InitializeDriver,
       &NimbraAuthenticatorImpl::CloseDriver},
      {kStageReady, &NimbraAuthenticatorImpl::InitializationNoOp,
       &NimbraAuthenticatorImpl::FinalizeDriver},
  };
  return *table;
}

NimbraAuthenticatorImpl::NimbraAuthenticatorImpl()
    : NimbraAuthenticatorImpl(std::make_unique<NimbraDriverAdapter>()) {}

NimbraAuthenticatorImpl::NimbraAuthenticatorImpl(
    std::unique_ptr<NimbraDriverAdapter> driver_adapter, NimbraAuthenticatorOptions options)
    : driver_adapter_(std::move(driver_adapter)),
      options_(std::move(options)),
      death_guard_(std::make_shared<DeathGuard>()) {
  CHECK(driver_adapter_ != nullptr);
  death_guard_->owner = this;
  worker_pool_.reset(new (std::nothrow) thread::ThreadPool(1));
  CHECK(worker_pool_ != nullptr);
  // A missing property counts as not debuggable.
  debuggable_ = android::base::GetBoolProperty("ro.debuggable", false);
  if (!debuggable_) SetDebugLevel(kDebugOff);
  worker_pool_->StartWorkers(true);
  // The manager's answer to acquire and its death notice arrive on binder threads, while the
  // worker may be blocked in WaitAcquire. A process has one ProcessState, so the driver must be
  // chosen before other code opens the default one.
  android::ProcessState::initWithDriver(kBinderDriver)->startThreadPool();
}

NimbraAuthenticatorImpl::~NimbraAuthenticatorImpl() {
  // From here on a death notice is ignored; one that is running already is waited for, so that
  // it never touches a client that is going away.
  {
    std::lock_guard<std::mutex> lock(death_guard_->mutex);
    death_guard_->owner = nullptr;
  }
  // Goes through the worker like any other release, and blocks until it has run. The guard's mutex
  // is free again by now, so a notice that arrives meanwhile finds no owner and returns.
  Release().get();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    death_recipient_.clear();
    result_handler_.clear();
    manager_service_.clear();
  }
  // The tasks use this object, so the worker goes before the debug cache, the driver descriptor
  // and the firmware loader that they may touch.
  worker_pool_.reset();
  {
    std::lock_guard<std::mutex> lock(debug_mutex_);
    debug_cache_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(driver_mutex_);
    driver_fd_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(loader_mutex_);
    firmware_loader_.reset();
  }
}

std::future<bool> NimbraAuthenticatorImpl::Initialize(const PelorinFeatures& features,
                                                      int embedding_version) {
  ATRACE_NAME("Initialize");
  LOG(INFO) << "Initializing with embedding version: " << embedding_version;
  {
    std::lock_guard<std::mutex> lock(debug_mutex_);
    // This happens on the caller's thread, before the task runs, so the old session's entries are
    // gone even when the task then finds the client ready or fails.
    if (!debug_cache_.empty()) debug_cache_.clear();
    attempt_number_ = 0;
    ++session_number_;
  }
  // The features travel with the task: the worker must not read what a later call writes.
  auto* task = new (std::nothrow) std::packaged_task<bool()>(
      [this, features, embedding_version] { return InitializeTask(features, embedding_version); });
  CHECK(task != nullptr);
  // The future has to be taken before scheduling: from then on the worker may run the task, and
  // the pointer is not used here again.
  std::future<bool> result = task->get_future();
  worker_pool_->ScheduleMoveOnly(task);
  return result;
}

// Making the loader happens on the calling thread here. If that fails the version is -1 and the
// task is still scheduled; unless the client is ready, InitializeTask tries the loader again and
// checks the version, so a failure reaches the caller through the future.
std::future<bool> NimbraAuthenticatorImpl::Initialize(const PelorinFeatures& features) {
  return Initialize(features, GetLatestEmbeddingVersion());
}

std::future<bool> NimbraAuthenticatorImpl::Release() {
  auto* task = new (std::nothrow) std::packaged_task<bool()>([this] { return ReleaseTask(); });
  CHECK(task != nullptr);
  std::future<bool> result = task->get_future();
  worker_pool_->ScheduleMoveOnly(task);
  return result;
}

// Makes the loader on first use; a failed attempt leaves the pointer null, so the next call tries
// again. Callers use the raw pointer after the lock is dropped, so the loader must not be replaced
// while the client lives.
pelorin::FirmwareLoader* NimbraAuthenticatorImpl::EnsureFirmwareLoader() {
  std::lock_guard<std::mutex> lock(loader_mutex_);
  if (firmware_loader_ == nullptr) {
    firmware_loader_ = pelorin::FirmwareLoader::CreateFirmwareLoader(options_.firmware);
  }
  return firmware_loader_.get();
}

// Unlike EnsureFirmwareLoader this never creates one. The load and unload steps can rely on it
// because InitializeTask makes the loader before it walks the stages.
pelorin::FirmwareLoader* NimbraAuthenticatorImpl::firmware_loader() {
  std::lock_guard<std::mutex> lock(loader_mutex_);
  return firmware_loader_.get();
}

int NimbraAuthenticatorImpl::GetLatestEmbeddingVersion() {
  pelorin::FirmwareLoader* loader = EnsureFirmwareLoader();
  if (loader == nullptr) {
    LOG(ERROR) << "Failed to initialize nimbra::FirmwareLoader";
    return -1;
  }
  // The map does not change once the loader is made.
  return loader->GetMaxEmbeddingVersion();
}

bool NimbraAuthenticatorImpl::InitializeTask(const PelorinFeatures& features,
                                             int embedding_version) {
  ATRACE_NAME("Initialize lambda");
  LOG(INFO) << "Initialize lambda";
  // Held for the whole walk, including the wait for the manager's grant, so a release or a death
  // recovery sees the stages either all up or all down.
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Every Initialize keeps its features, also one that finds the co-processor ready: a later
  // driver initialisation (Migrate) uses the latest ones.
  features_ = features;
  // The requested version is not looked at here: a client that is up keeps its embedding_version_,
  // even when the call names another one.
  if (ready_) {
    LOG(WARNING) << "Skipping init, nimbra is ready";
    return true;
  }
  pelorin::FirmwareLoader* loader = EnsureFirmwareLoader();
  if (loader == nullptr) {
    LOG(ERROR) << "Failed to initialize nimbra::pelorin::FirmwareLoader";
    return false;
  }
  if (!loader->EmbeddingVersionIsValid(embedding_version)) {
    LOG(ERROR) << "Invalid embedding version requested: " << embedding_version;
    return false;
  }
  // LoadPrimaryFirmware takes the version from this field, so it must be set before the walk.
  embedding_version_ = embedding_version;
  {
    std::lock_guard<std::mutex> auth_lock(auth_mutex_);
    authenticated_ = false;
  }
  const std::vector<StageRow>& table = StageTable();
  size_t row = 0;
  for (; row < table.size(); ++row) {
    LOG(DEBUG) << "initialization stage: " << table[row].stage;
    // On failure row stays at the stage that failed. That stage has to clean up after itself, as
    // the unwinding below covers only the stages before it.
    if (!(this->*table[row].init)()) break;
  }
  if (row == table.size()) {
    ready_ = true;
    return true;
  }
  // If OpenDriver fails, row is 3: row 3 unloads the firmware, row 2 gives up exclusive access and
  // row 1 does nothing. If the first stage fails, row is 0 and the loop does not run.
  LOG(INFO) << "Initialization failed, releasing resources ...";
  // The release step of a row undoes the init step of the row before it.
  for (size_t i = row; i >= 1; --i) {
    LOG(INFO) << "release stage: " << table[i].stage;
    (this->*table[i].release)();
  }
  ready_ = false;
  return false;
}

// Takes down a ready client and does nothing for one that is not, so repeated calls are harmless.
// A release step that fails does not stop the walk or change the result; the steps after it still
// run.
bool NimbraAuthenticatorImpl::ReleaseTask() {
  ATRACE_NAME("Release lambda");
  LOG(INFO) << "Release lambda";
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!ready_) {
    LOG(INFO) << "Skipping release, nimbra is not acquired";
    return true;
  }
  ready_ = false;
  const std::vector<StageRow>& table = StageTable();
  // The test comes before the decrement takes effect in the body, so an unsigned index works: with
  // six rows i runs from 5 down to 0, from FinalizeDriver to the no-op of the first row.
  for (size_t i = table.size(); i-- > 0;) {
    LOG(DEBUG) << "release stage: " << table[i].stage;
    (this->*table[i].release)();
  }
  return true;
}

// Connects to the manager and starts watching it. The connection outlives a release, as no release
// step drops it, so a later bring-up usually returns early here.
bool NimbraAuthenticatorImpl::InitializeNimbraManagerBinderService() {
  ATRACE_NAME("InitializeNimbraManagerBinderService");
  LOG(DEBUG) << "InitializeNimbraManagerBinderService";
  if (manager_service_ != nullptr) {
    LOG(DEBUG) << "Already initialized service";
    return true;
  }
  sp<android::IServiceManager> service_manager = android::defaultServiceManager();
  if (service_manager == nullptr) {
    LOG(ERROR) << "Failed to connect with service manager";
    return false;
  }
  sp<IBinder> binder = service_manager->getService(kManagerServiceName);
  if (binder == nullptr) {
    LOG(ERROR) << "Failed to get " << kManagerServiceName << " service";
    return false;
  }
  sp<INimbraPelorin> service = INimbraPelorin::asInterface(binder);
  // The guard, not the client, is captured: a notice may arrive while the client is destroyed.
  std::shared_ptr<DeathGuard> guard = death_guard_;
  sp<LambdaDeathRecipient> recipient =
      LambdaDeathRecipient::create(binder, [guard](const wp<IBinder>&) {
        // Holding this mutex across OnManagerDied is what lets the destructor wait for a running
        // notice. It also fixes the lock order: the guard's mutex first, state_mutex_ inside it.
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->owner != nullptr) guard->owner->OnManagerDied();
      });
  if (service == nullptr || recipient == nullptr) {
    // A service that died before it could be watched would never be recovered.
    LOG(ERROR) << "Failed to get " << kManagerServiceName << " service";
    return false;
  }
  // Both are set together or not at all, so a non-null manager_service_ implies a watched one.
  manager_service_ = service;
  death_recipient_ = recipient;
  return true;
}

bool NimbraAuthenticatorImpl::ConnectNimbraManager() {
  ATRACE_NAME("ConnectNimbraManager");
  LOG(INFO) << "ConnectNimbraManager";
  // A table that was found is kept; a failed lookup is tried again at the next acquire.
  if (manager_functions_ == nullptr) manager_functions_ = GetNimbraManagerFunctions();
  if (manager_functions_ == nullptr) {
    LOG(ERROR) << "Failed to connect to NimbraManager!";
    return false;
  }
  return true;
}

// Acquiring has two steps: the binder call hands over the request, then the outcome arrives
// through result_handler_, where WaitAcquire waits for it up to the configured timeout. Callers
// hold state_mutex_, and the service must be connected already.
bool NimbraAuthenticatorImpl::AcquireExclusiveAccess() {
  ATRACE_NAME("AcquireExclusiveAccess");
  LOG(DEBUG) << "AcquireExclusiveAccess";
  if (must_release_) {
    LOG(ERROR) << "AcquireExclusiveAccess"
               << ": called when must_release_==true";
    return false;
  }
  if (manager_functions_ == nullptr && !ConnectNimbraManager()) return false;
  CHECK(manager_service_ != nullptr);
  if (result_handler_ == nullptr) {
    result_handler_ = new (std::nothrow) NimbraManagerResultHandler();
    CHECK(result_handler_ != nullptr);
  }
  // Must precede the call, because the answer may arrive before acquire returns and a later reset
  // could wipe it.
  result_handler_->Reset();
  const android::binder::Status status = manager_service_->acquire(result_handler_);
  if (!status.isOk()) {
    LOG(ERROR) << "Failed to acquire Nimbra: " << status.exceptionCode() << " "
               << status.exceptionMessage();
    return false;
  }
  // Set once the manager has taken the request, before the outcome is known. Otherwise
  // ReleaseExclusiveAccess would refuse to run on the failure path below, and a request that timed
  // out could still be granted later.
  must_release_ = true;
  const NimbraManagerResultHandler::ResultCode code =
      result_handler_->WaitAcquire(static_cast<int>(options_.acquire_timeout.count()));
  if (code != NimbraManagerResultHandler::kResultOk) {
    LOG(ERROR) << "Failed to acquire Nimbra: " << code << " "
               << result_handler_->GetResultMessage(code);
    ReleaseExclusiveAccess();
    return false;
  }
  return true;
}

bool NimbraAuthenticatorImpl::ReleaseExclusiveAccess() {
  ATRACE_NAME("ReleaseExclusiveAccess");
  LOG(DEBUG) << "ReleaseExclusiveAccess";
  if (!must_release_) {
    LOG(ERROR) << "ReleaseExclusiveAccess"
               << ": called when must_release_==false";
    return false;
  }
  // Cleared before the call, so that even a failed release does not make the next acquire refuse.
  must_release_ = false;
  CHECK(manager_service_ != nullptr);
  const android::binder::Status status = manager_service_->release(result_handler_);
  if (!status.isOk()) {
    LOG(ERROR) << "Failed to release Nimbra: " << status.exceptionCode() << " "
               << status.exceptionMessage();
    return false;
  }
  // The next acquire makes a new handler. After a failed release the old one stays and is reset
  // and reused instead.
  result_handler_.clear();
  return true;
}

bool NimbraAuthenticatorImpl::LoadPrimaryFirmware() {
  ATRACE_NAME("LoadPrimaryFirmware");
  LOG(DEBUG) << "LoadPrimaryFirmware";
  pelorin::FirmwareLoader* loader = firmware_loader();
  return loader != nullptr && loader->LoadPrimary(embedding_version_);
}

bool NimbraAuthenticatorImpl::UnloadPrimaryFirmware() {
  ATRACE_NAME("UnloadPrimaryFirmware");
  LOG(DEBUG) << "UnloadPrimaryFirmware";
  pelorin::FirmwareLoader* loader = firmware_loader();
  if (loader == nullptr) return false;
  loader->UnloadPrimary();
  return true;
}

bool NimbraAuthenticatorImpl::OpenDriver() {
  ATRACE_NAME("OpenDriver");
  LOG(DEBUG) << "OpenDriver";
  std::lock_guard<std::mutex> lock(driver_mutex_);
  return utils::OpenFile(options_.driver_path, O_RDWR, &driver_fd_);
}

bool NimbraAuthenticatorImpl::InitializeDriver() {
  ATRACE_NAME("InitializeDriver");
  LOG(DEBUG) << "InitializeDriver";
  std::lock_guard<std::mutex> lock(driver_mutex_);
  if (!driver_fd_.ok()) {
    LOG(ERROR) << "Driver is not open";
    return false;
  }
  // The gaze bit is inverted: it is set when the feature is off. With gaze detection on and no
  // secure camera flags stays 0; with gaze detection off and the secure camera in use both bits
  // are set.
  uint64_t flags = 0;
  if (!features_.gaze_detection_enabled) {
    flags |= kInitFlagGazeDetectionDisabled;
    LOG(INFO) << "gaze detection disabled";
  }
  if (features_.secure_camera_in_use) {
    flags |= kInitFlagSecureCamera;
    LOG(INFO) << "the secure camera is being used";
  }
  // The driver gets the address of the local flags, which stays valid because the call is
  // synchronous.
  if (driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_INIT,
                                 reinterpret_cast<unsigned long>(&flags)) != 0) {
    PLOG(ERROR) << "Failed to init driver";
    return false;
  }
  return true;
}

// Needs the descriptor still open, which is why it sits in the last row and runs before
// CloseDriver.
bool NimbraAuthenticatorImpl::FinalizeDriver() {
  ATRACE_NAME("FinalizeDriver");
  LOG(DEBUG) << "FinalizeDriver";
  std::lock_guard<std::mutex> lock(driver_mutex_);
  if (!driver_fd_.ok()) {
    LOG(ERROR) << "Driver is not open";
    return false;
  }
  if (driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_CLEANUP) != 0) {
    PLOG(ERROR) << "Failed to clean up driver";
    return false;
  }
  return true;
}

bool NimbraAuthenticatorImpl::CloseDriver() {
  ATRACE_NAME("CloseDriver");
  LOG(DEBUG) << "CloseDriver";
  std::lock_guard<std::mutex> lock(driver_mutex_);
  return utils::CloseFile(&driver_fd_);
}

// Fills the table cells that have nothing to do; returning true lets the bring-up walk pass the
// ready stage.
bool NimbraAuthenticatorImpl::InitializationNoOp() { return true; }

// Runs from the death notice with the guard's mutex held. When the service is back and any held
// access is granted again, ready_, the firmware and the driver stay as they are.
void NimbraAuthenticatorImpl::OnManagerDied() {
  LOG(ERROR) << "Nimbra Manager binder died, re-connecting...";
  // Waits for a bring-up or release in progress, so a death during WaitAcquire is handled only
  // once that walk has ended.
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Without this InitializeNimbraManagerBinderService would take the dead service for a live one
  // and return early.
  manager_service_.clear();
  death_recipient_.clear();
  // Only a grant that was really held is asked for again. A handler left behind by a failed
  // release is no such grant: re-acquiring for it would leave must_release_ set with nothing
  // up, and every later bring-up would refuse to acquire.
  const bool held = must_release_;
  // AcquireExclusiveAccess refuses while this is set, and the grant ended with the old manager.
  must_release_ = false;
  bool recovered = InitializeNimbraManagerBinderService();
  if (!recovered) {
    LOG(ERROR) << "Post death recovery failed";
  } else if (held) {
    result_handler_.clear();
    LOG(ERROR) << "Re-acquiring nimbra.";
    recovered = AcquireExclusiveAccess();
    if (!recovered) LOG(ERROR) << "Post death recovery failed";
  }
  // When not ready there is nothing to take down, because both walks finish under state_mutex_ and
  // a failed bring-up has unwound itself.
  if (recovered || !ready_) return;
  // The co-processor is no longer ours: take down what the bring-up left, so that workloads
  // report the client as not configured and the next Initialize walks the stages again. Access
  // is not held any more, so the walk stops above the acquire stage.
  LOG(INFO) << "Nimbra lost after manager death, releasing resources ...";
  ready_ = false;
  const std::vector<StageRow>& table = StageTable();
  // The last row run is kStageOpenDriver itself: the driver is cleaned up, then closed, then the
  // firmware is unloaded. One row further down would call ReleaseExclusiveAccess without a grant.
  for (size_t i = table.size(); i-- > kStageOpenDriver;) {
    LOG(INFO) << "release stage: " << table[i].stage;
    (this->*table[i].release)();
  }
}

}  // namespace nimbra
