// The host camera NDK over the rig, as the camera code relies on it: readers, exclusive devices,
// sessions, the repeating request, and the looper.

#include "sim/camera/camera_rig.h"

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraManager.h>
#include <host/hardware_buffer.h>
#include <media/NdkImageReader.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace host {
namespace camera {
namespace {

// Counts images per reader and keeps the results, as a client of the NDK would.
struct Client {
  std::mutex mutex;
  std::condition_variable cv;
  int images = 0;
  std::vector<int64_t> result_timestamps;
  std::vector<uint8_t> laser_types;
  size_t physical_results = 0;

  static void OnImage(void* context, AImageReader* /*reader*/) {
    auto* client = static_cast<Client*>(context);
    std::lock_guard<std::mutex> lock(client->mutex);
    ++client->images;
    client->cv.notify_all();
  }
  static void OnResult(void* context, ACameraCaptureSession*, ACaptureRequest*, const ACameraMetadata* result,
                       size_t count, const char**, const ACameraMetadata**) {
    auto* client = static_cast<Client*>(context);
    ACameraMetadata_const_entry entry;
    std::lock_guard<std::mutex> lock(client->mutex);
    ASSERT_EQ(ACameraMetadata_getConstEntry(result, ACAMERA_SENSOR_TIMESTAMP, &entry), ACAMERA_OK);
    client->result_timestamps.push_back(entry.data.i64[0]);
    ASSERT_EQ(ACameraMetadata_getConstEntry(result, kLaserTypeTag, &entry), ACAMERA_OK);
    client->laser_types.push_back(entry.data.u8[0]);
    client->physical_results = count;
    client->cv.notify_all();
  }
};

class CameraNdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_->SetClock(CameraRig::Clock::kManual);
    manager_ = ACameraManager_create();
    devices_.onDisconnected = nullptr;
    devices_.onError = nullptr;
    devices_.context = nullptr;
  }
  void TearDown() override {
    ACameraManager_delete(manager_);
    EXPECT_EQ(GetLiveObjects(), LiveObjects());
  }

  ScopedCameraRig rig_;
  ACameraManager* manager_ = nullptr;
  ACameraDevice_StateCallbacks devices_{};
};

TEST_F(CameraNdkTest, TheDeviceIsExclusiveAndListsItsCameras) {
  ACameraIdList* ids = nullptr;
  ASSERT_EQ(ACameraManager_getCameraIdList(manager_, &ids), ACAMERA_OK);
  ASSERT_EQ(ids->numCameras, 3);
  EXPECT_STREQ(ids->cameraIds[2], "2");
  ACameraManager_deleteCameraIdList(ids);
  uint32_t tag = 0;
  EXPECT_EQ(ACameraManager_getTagFromName(manager_, "2", kLaserTypeTagName, &tag), ACAMERA_OK);
  EXPECT_EQ(tag, kLaserTypeTag);
  EXPECT_EQ(ACameraManager_getTagFromName(manager_, "2", "com.qelvar.other", &tag),
            ACAMERA_ERROR_METADATA_NOT_FOUND);

  ACameraDevice* device = nullptr;
  ASSERT_EQ(ACameraManager_openCamera(manager_, "2", &devices_, &device), ACAMERA_OK);
  ACameraDevice* second = nullptr;
  EXPECT_EQ(ACameraManager_openCamera(manager_, "2", &devices_, &second), ACAMERA_ERROR_CAMERA_IN_USE);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ACameraDevice_close(device), ACAMERA_OK);
  EXPECT_EQ(ACameraManager_openCamera(manager_, "9", &devices_, &device), ACAMERA_ERROR_INVALID_PARAMETER);
}

TEST_F(CameraNdkTest, ReaderHoldsAtMostItsMaximumAndProtectedImagesStayOutOfTheCpu) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    Client client;
    AImageReader* readers[2] = {nullptr, nullptr};
    for (AImageReader*& reader : readers) {
      if (secure) {
        ASSERT_EQ(AImageReader_newWithUsage(640, 480, AIMAGE_FORMAT_Y8, 0x4000, 2, &reader), AMEDIA_OK);
      } else {
        ASSERT_EQ(AImageReader_new(640, 480, AIMAGE_FORMAT_Y8, 2, &reader), AMEDIA_OK);
      }
      AImageReader_ImageListener listener{&client, &Client::OnImage};
      ASSERT_EQ(AImageReader_setImageListener(reader, &listener), AMEDIA_OK);
    }
    ACameraDevice* device = nullptr;
    ASSERT_EQ(ACameraManager_openCamera(manager_, "2", &devices_, &device), ACAMERA_OK);
    ACaptureRequest* request = nullptr;
    ASSERT_EQ(ACameraDevice_createCaptureRequest(device, TEMPLATE_STILL_CAPTURE, &request), ACAMERA_OK);
    ACaptureSessionOutputContainer* container = nullptr;
    ASSERT_EQ(ACaptureSessionOutputContainer_create(&container), ACAMERA_OK);
    std::vector<ACaptureSessionOutput*> outputs;
    std::vector<ACameraOutputTarget*> targets;
    const char* ids[2] = {"6", "7"};
    for (int i = 0; i < 2; ++i) {
      native_handle_t* window = nullptr;
      ASSERT_EQ(AImageReader_getWindowNativeHandle(readers[i], &window), AMEDIA_OK);
      ACaptureSessionOutput* output = nullptr;
      ASSERT_EQ(ACaptureSessionPhysicalOutput_create(window, ids[i], &output), ACAMERA_OK);
      ACaptureSessionOutputContainer_add(container, output);
      outputs.push_back(output);
      ACameraOutputTarget* target = nullptr;
      ASSERT_EQ(ACameraOutputTarget_create(window, &target), ACAMERA_OK);
      ACaptureRequest_addTarget(request, target);
      targets.push_back(target);
    }
    const int32_t range[2] = {60, 60};
    ACaptureRequest_setEntry_i32(request, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, range);
    ACameraCaptureSession_stateCallbacks session_callbacks{};
    ACameraCaptureSession* session = nullptr;
    ASSERT_EQ(ACameraDevice_createCaptureSession(device, container, &session_callbacks, &session), ACAMERA_OK);
    ACameraCaptureSession_logicalCamera_captureCallbacks callbacks{};
    callbacks.context = &client;
    callbacks.onLogicalCameraCaptureCompleted = &Client::OnResult;
    ASSERT_EQ(ACameraCaptureSession_logicalCamera_setRepeatingRequest(session, &callbacks, 1, &request, nullptr),
              ACAMERA_OK);

    rig_->Step(5);
    {
      std::unique_lock<std::mutex> lock(client.mutex);
      // Two images per reader are acquired below; the camera has two more buffers per reader
      // and loses the fifth exposure's images.
      ASSERT_TRUE(client.cv.wait_for(lock, std::chrono::seconds(10), [&] { return client.result_timestamps.size() == 5; }));
      EXPECT_EQ(client.images, 8);
      EXPECT_EQ(client.physical_results, 2u);
      EXPECT_EQ(client.laser_types, (std::vector<uint8_t>{kIlluminationDot, kIlluminationFlood, kIlluminationDot,
                                                          kIlluminationFlood, kIlluminationDot}));
    }
    std::vector<AImage*> images;
    for (int i = 0; i < 2; ++i) {
      AImage* image = nullptr;
      ASSERT_EQ(AImageReader_acquireNextImage(readers[0], &image), AMEDIA_OK);
      images.push_back(image);
    }
    AImage* third = nullptr;
    EXPECT_EQ(AImageReader_acquireNextImage(readers[0], &third), AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED);
    int64_t timestamp = 0;
    AImage_getTimestamp(images[0], &timestamp);
    EXPECT_EQ(timestamp, client.result_timestamps[0]);
    uint8_t* data = nullptr;
    int length = 0;
    EXPECT_EQ(AImage_getPlaneData(images[0], 0, &data, &length), secure ? AMEDIA_ERROR_UNSUPPORTED : AMEDIA_OK);
    if (!secure) {
      EXPECT_EQ(length, 640 * 480);
    }

    ACameraCaptureSession_stopRepeating(session);
    ACaptureRequest_free(request);
    ACameraDevice_close(device);
    ACameraCaptureSession_close(session);
    for (ACameraOutputTarget* target : targets) ACameraOutputTarget_free(target);
    for (ACaptureSessionOutput* output : outputs) ACaptureSessionOutput_free(output);
    ACaptureSessionOutputContainer_free(container);
    // Images may outlive their reader; deleting them afterwards frees their buffers.
    for (AImageReader* reader : readers) AImageReader_delete(reader);
    for (AImage* image : images) AImage_delete(image);
    EXPECT_EQ(LiveHardwareBufferCount(), 0u);
  }
}

TEST_F(CameraNdkTest, SessionsTakeOnlyLiveReadersOfOfferedStreams) {
  ACameraDevice* device = nullptr;
  ASSERT_EQ(ACameraManager_openCamera(manager_, "2", &devices_, &device), ACAMERA_OK);
  AImageReader* reader = nullptr;
  ASSERT_EQ(AImageReader_new(320, 240, AIMAGE_FORMAT_Y8, 2, &reader), AMEDIA_OK);
  native_handle_t* window = nullptr;
  AImageReader_getWindowNativeHandle(reader, &window);
  ACaptureSessionOutputContainer* container = nullptr;
  ACaptureSessionOutputContainer_create(&container);
  ACaptureSessionOutput* output = nullptr;
  ACaptureSessionPhysicalOutput_create(window, "6", &output);
  ACaptureSessionOutputContainer_add(container, output);
  ACameraCaptureSession_stateCallbacks callbacks{};
  ACameraCaptureSession* session = nullptr;
  EXPECT_EQ(ACameraDevice_createCaptureSession(device, container, &callbacks, &session),
            ACAMERA_ERROR_STREAM_CONFIGURE_FAIL);
  AImageReader_delete(reader);
  EXPECT_EQ(ACameraDevice_createCaptureSession(device, container, &callbacks, &session),
            ACAMERA_ERROR_INVALID_PARAMETER);
  ACaptureSessionOutput_free(output);
  ACaptureSessionOutputContainer_free(container);
  ACameraDevice_close(device);
}

class Recorder : public android::AHandler {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> whats;
  std::thread::id thread;

 protected:
  void onMessageReceived(const android::sp<android::AMessage>& msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    whats.push_back(msg->what());
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
};

TEST_F(CameraNdkTest, LooperDeliversOnItsOwnThreadInOrder) {
  android::sp<android::ALooper> looper = new android::ALooper();
  looper->setName("face-looper");
  ASSERT_EQ(looper->start(), android::OK);
  EXPECT_EQ(looper->start(true), android::INVALID_OPERATION);
  android::sp<Recorder> recorder = new Recorder();
  const auto id = looper->registerHandler(recorder);
  ASSERT_NE(id, 0);
  for (uint32_t what = 1; what <= 3; ++what) {
    android::sp<android::AMessage> message = new android::AMessage(what, recorder);
    EXPECT_EQ(message->post(), android::OK);
  }
  {
    std::unique_lock<std::mutex> lock(recorder->mutex);
    ASSERT_TRUE(recorder->cv.wait_for(lock, std::chrono::seconds(10), [&] { return recorder->whats.size() == 3; }));
    EXPECT_EQ(recorder->whats, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_NE(recorder->thread, std::this_thread::get_id());
  }
  looper->unregisterHandler(id);
  android::sp<android::AMessage> late = new android::AMessage(4, recorder);
  EXPECT_EQ(late->post(), -ENOENT);
  looper->stop();
}

}  // namespace
}  // namespace camera
}  // namespace host
