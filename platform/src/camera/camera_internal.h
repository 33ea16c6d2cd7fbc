#pragma once

// Shared internals of the host camera NDK: image readers as the camera side sees them, images,
// and the live-object counters.

#include <android/hardware_buffer.h>
#include <cutils/native_handle.h>
#include <host/camera_provider.h>
#include <media/NdkImage.h>
#include <media/NdkImageReader.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace host {
namespace camera {
namespace internal {

enum class Kind { kManager, kIdList, kMetadata, kDevice, kRequest, kTarget, kOutput, kContainer,
                  kSession, kReader, kImage, kLooper };
void Count(Kind kind, int delta);

struct ReaderCore;

}  // namespace internal
}  // namespace camera
}  // namespace host

struct AImage {
  AHardwareBuffer* buffer = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  int64_t timestamp_ns = 0;
  // The reader the image came from, which takes its buffer back; null for images made directly.
  std::shared_ptr<host::camera::internal::ReaderCore> reader;
  // CPU mapping taken by AImage_getPlaneData, released by AImage_delete.
  void* cpu_address = nullptr;
};

namespace host {
namespace camera {
namespace internal {

// The shared state of one image reader. It outlives the AImageReader handle while images of it
// exist, so that deleting an image after its reader stays safe.
struct ReaderCore {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  uint64_t usage = 0;
  int32_t max_images = 0;
  AImageReader* handle = nullptr;  // null once deleted
  native_handle_t* window = nullptr;

  std::mutex mutex;
  bool deleted = false;
  std::vector<AHardwareBuffer*> free_buffers;
  int buffers = 0;  // buffers that exist: free, queued or acquired
  std::deque<AImage*> queued;  // filled by the camera, not acquired yet
  int acquired = 0;

  // Held while the listener runs, so that deleting the reader waits for a running listener.
  std::mutex listener_mutex;
  AImageReader_ImageListener listener{nullptr, nullptr};
};

// The reader whose window `window` is, or null when no live reader has it.
std::shared_ptr<ReaderCore> ReaderFromWindow(const native_handle_t* window);

// The camera writes one image into the reader: false (the image is lost) when the reader has
// no free buffer, is deleted, or the bytes do not fit its buffers.
bool QueueImage(ReaderCore& reader, const std::vector<uint8_t>& pixels, int64_t timestamp_ns);
// Runs the reader's listener once, on the calling (camera) thread.
void NotifyImageAvailable(ReaderCore& reader);

// A buffer whose image was deleted goes back to its reader, or is released.
void ReturnBuffer(const std::shared_ptr<ReaderCore>& reader, AHardwareBuffer* buffer);

}  // namespace internal
}  // namespace camera
}  // namespace host
