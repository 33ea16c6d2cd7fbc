/*
 * Hands camera images to clients through the AImageReader C API, with the frames written by the
 * host itself. QueueImage copies pixels into a pooled hardware buffer and queues it,
 * NotifyImageAvailable runs the client's listener, AImageReader_acquireNextImage passes out the
 * oldest queued image, and ReturnBuffer puts its buffer back in the pool. This state lives in a
 * shared ReaderCore guarded by its mutex; listener_mutex guards the listener and, where both are
 * needed, is taken first. A registry maps window handles to cores, and process-wide counters track
 * live objects.
 */
#include <media/NdkImageReader.h>

#include <android-base/logging.h>
#include <vndk/hardware_buffer.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <new>

#include "camera_internal.h"

using host::camera::internal::Count;
using host::camera::internal::Kind;
using host::camera::internal::ReaderCore;

// The client's handle is kept apart from the core, so deleting the handle does not destroy a core
// that others still reference.
struct AImageReader {
  std::shared_ptr<ReaderCore> core;
};

namespace host {
namespace camera {
namespace internal {

namespace {

// Buffers the camera may hold beyond those the client may acquire: images written and queued
// while the client has acquired its maximum. Past them the camera has nowhere to write.
constexpr int kProducerBuffers = 2;

// Live readers by their window handle. A window is looked up by its address only: the handle of
// a deleted reader is never read.
struct WindowRegistry {
  std::mutex mutex;
  // Weak references, so that being registered does not keep a core alive.
  std::map<const native_handle_t*, std::weak_ptr<ReaderCore>> readers;
};

WindowRegistry& Windows() {
  static WindowRegistry* registry = new WindowRegistry();  // never destroyed
  return *registry;
}

// One slot per Kind, indexed by the enum's integer value, so a new Kind beyond the twelfth needs a
// larger array.
struct Counters {
  std::atomic<size_t> values[12];
};

Counters& GetCounters() {
  // The parentheses matter: they value-initialize the struct, so the counts start at zero.
  static Counters* counters = new Counters();
  return *counters;
}

}  // namespace

// A negative delta wraps when cast to size_t, and the modular addition then subtracts: a count of
// 3 with delta -1 becomes 2.
void Count(Kind kind, int delta) {
  GetCounters().values[static_cast<int>(kind)].fetch_add(static_cast<size_t>(delta));
}

// Returns null for an unknown window or an expired core. A non-null result keeps the core alive
// but does not stop AImageReader_delete from marking it deleted, which is why QueueImage and
// NotifyImageAvailable check that flag themselves.
std::shared_ptr<ReaderCore> ReaderFromWindow(const native_handle_t* window) {
  WindowRegistry& registry = Windows();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.readers.find(window);
  return it == registry.readers.end() ? nullptr : it->second.lock();
}

// Expects exactly one byte per pixel with no row padding: a 640 by 480 reader takes 307200 bytes.
// Returns false, queuing nothing, on any failure. It does not call the listener; that is left to
// NotifyImageAvailable.
bool QueueImage(ReaderCore& reader, const std::vector<uint8_t>& pixels, int64_t timestamp_ns) {
  const size_t size = static_cast<size_t>(reader.width) * static_cast<size_t>(reader.height);
  if (pixels.size() != size) return false;
  AHardwareBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(reader.mutex);
    if (reader.deleted) return false;
    // Reuses a returned buffer before allocating. Buffers are allocated lazily up to the limit:
    // with max_images 4, the seventh is refused while six exist.
    if (!reader.free_buffers.empty()) {
      buffer = reader.free_buffers.back();
      reader.free_buffers.pop_back();
    } else if (reader.buffers < reader.max_images + kProducerBuffers) {
      AHardwareBuffer_Desc desc{};
      // A BLOB buffer is one-dimensional: its width is the size in bytes and its height must be 1.
      desc.width = static_cast<uint32_t>(size);
      desc.height = 1;
      desc.layers = 1;
      desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
      desc.usage = reader.usage;
      if (AHardwareBuffer_allocate(&desc, &buffer) != 0) return false;
      ++reader.buffers;
    } else {
      return false;  // every buffer is queued or acquired
    }
  }
  // The sensor writes through the buffer's descriptor, as a device does, so protected buffers
  // that the CPU may not map are filled as well.
  const native_handle_t* handle = AHardwareBuffer_getNativeHandle(buffer);
  // Runs without the lock, so clients can acquire and return images during the copy. The buffer is
  // in neither list meanwhile, though still counted in buffers. Offset 0 makes a reused buffer be
  // overwritten from its start.
  const ssize_t written = pwrite(handle->data[0], pixels.data(), pixels.size(), 0);
  AImage* image = new (std::nothrow) AImage();
  std::lock_guard<std::mutex> lock(reader.mutex);
  // The reader may have been deleted during the write, so the flag is checked again. Deletion
  // could not see this buffer, so it is released here; after a short write or failed allocation on
  // a live reader it goes back to the pool instead.
  if (written != static_cast<ssize_t>(pixels.size()) || image == nullptr || reader.deleted) {
    delete image;
    if (reader.deleted) {
      --reader.buffers;
      AHardwareBuffer_release(buffer);
    } else {
      reader.free_buffers.push_back(buffer);
    }
    return false;
  }
  image->buffer = buffer;
  image->width = reader.width;
  image->height = reader.height;
  image->format = reader.format;
  image->timestamp_ns = timestamp_ns;
  Count(Kind::kImage, 1);
  reader.queued.push_back(image);
  return true;
}

// Holds listener_mutex throughout the callback, so the handle stays valid while it runs. The
// callback must not set the listener or delete this reader, as both lock the same non-recursive
// mutex. The core's mutex is already released, so acquiring images from the callback works.
void NotifyImageAvailable(ReaderCore& reader) {
  std::lock_guard<std::mutex> listener_lock(reader.listener_mutex);
  AImageReader* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(reader.mutex);
    if (reader.deleted) return;
    handle = reader.handle;
  }
  if (reader.listener.onImageAvailable != nullptr) {
    reader.listener.onImageAvailable(reader.listener.context, handle);
  }
}

// Ends one acquisition, making room under max_images. After deletion there is no pool to refill,
// so the buffer is released instead.
void ReturnBuffer(const std::shared_ptr<ReaderCore>& reader, AHardwareBuffer* buffer) {
  std::lock_guard<std::mutex> lock(reader->mutex);
  --reader->acquired;
  if (reader->deleted) {
    --reader->buffers;
    AHardwareBuffer_release(buffer);
  } else {
    reader->free_buffers.push_back(buffer);
  }
}

LiveObjects GetLiveObjects() {
  Counters& c = GetCounters();
  // Each counter is loaded separately, so the totals are not a single snapshot if objects come and
  // go meanwhile.
  auto get = [&](Kind kind) { return c.values[static_cast<int>(kind)].load(); };
  LiveObjects live;
  live.managers = get(Kind::kManager);
  live.id_lists = get(Kind::kIdList);
  live.metadata = get(Kind::kMetadata);
  live.devices = get(Kind::kDevice);
  live.requests = get(Kind::kRequest);
  live.targets = get(Kind::kTarget);
  live.outputs = get(Kind::kOutput);
  live.containers = get(Kind::kContainer);
  live.sessions = get(Kind::kSession);
  live.readers = get(Kind::kReader);
  live.images = get(Kind::kImage);
  live.loopers = get(Kind::kLooper);
  return live;
}

}  // namespace internal

LiveObjects GetLiveObjects() { return internal::GetLiveObjects(); }

}  // namespace camera
}  // namespace host

extern "C" {

media_status_t AImageReader_newWithUsage(int32_t width, int32_t height, int32_t format, uint64_t usage,
                                         int32_t maxImages, AImageReader** reader) {
  if (reader == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *reader = nullptr;
  if (width < 1 || height < 1 || maxImages < 1) return AMEDIA_ERROR_INVALID_PARAMETER;
  // The host streams 8-bit grey images only.
  if (format != AIMAGE_FORMAT_Y8) return AMEDIA_ERROR_UNSUPPORTED;
  auto core = std::make_shared<ReaderCore>();
  core->width = width;
  core->height = height;
  core->format = format;
  core->usage = usage;
  core->max_images = maxImages;
  // Holds no descriptors or integers; only its address matters, as the registry key.
  core->window = native_handle_create(0, 0);
  auto* handle = new (std::nothrow) AImageReader();
  if (core->window == nullptr || handle == nullptr) {
    native_handle_delete(core->window);
    delete handle;
    return AMEDIA_ERROR_UNKNOWN;
  }
  handle->core = core;
  core->handle = handle;
  auto& registry = host::camera::internal::Windows();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Registered only once nothing can fail any more, so the error exit above leaves no entry
    // behind.
    registry.readers[core->window] = core;
  }
  Count(Kind::kReader, 1);
  *reader = handle;
  return AMEDIA_OK;
}

media_status_t AImageReader_new(int32_t width, int32_t height, int32_t format, int32_t maxImages,
                                AImageReader** reader) {
  return AImageReader_newWithUsage(width, height, format, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN,
                                   maxImages, reader);
}

void AImageReader_delete(AImageReader* reader) {
  if (reader == nullptr) return;
  std::shared_ptr<ReaderCore> core = reader->core;
  {
    // Waits for a listener that is running.
    std::lock_guard<std::mutex> listener_lock(core->listener_mutex);
    std::lock_guard<std::mutex> lock(core->mutex);
    // Acquired images are not touched here: their buffers stay counted and are released through
    // ReturnBuffer, which sees this flag.
    core->deleted = true;
    core->handle = nullptr;
    for (AImage* image : core->queued) {
      AHardwareBuffer_release(image->buffer);
      --core->buffers;
      delete image;
      Count(Kind::kImage, -1);
    }
    core->queued.clear();
    for (AHardwareBuffer* buffer : core->free_buffers) {
      AHardwareBuffer_release(buffer);
      --core->buffers;
    }
    core->free_buffers.clear();
  }
  auto& registry = host::camera::internal::Windows();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Must precede freeing the window: a new reader could otherwise be given the same address, and
    // this erase would remove its entry.
    registry.readers.erase(core->window);
  }
  native_handle_delete(core->window);
  core->window = nullptr;
  delete reader;
  Count(Kind::kReader, -1);
}

media_status_t AImageReader_setImageListener(AImageReader* reader, AImageReader_ImageListener* listener) {
  if (reader == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> listener_lock(reader->core->listener_mutex);
  // The struct is copied, so the caller's need not outlive the call; null clears the listener.
  // Since the lock waits for a running callback, the previous listener is not called after this
  // returns.
  reader->core->listener = listener != nullptr ? *listener : AImageReader_ImageListener{nullptr, nullptr};
  return AMEDIA_OK;
}

media_status_t AImageReader_acquireNextImage(AImageReader* reader, AImage** image) {
  if (reader == nullptr || image == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *image = nullptr;
  ReaderCore& core = *reader->core;
  std::lock_guard<std::mutex> lock(core.mutex);
  // Checked before the queue, so a client at its limit gets this error even when nothing is
  // queued. With max_images 2 and two images held, a third call fails until ReturnBuffer lowers
  // the count.
  if (core.acquired >= core.max_images) return AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED;
  if (core.queued.empty()) return AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE;
  AImage* next = core.queued.front();
  core.queued.pop_front();
  // Linked to its reader only on acquisition; images still queued are freed by AImageReader_delete
  // directly.
  next->reader = reader->core;
  ++core.acquired;
  *image = next;
  return AMEDIA_OK;
}

// The reader keeps ownership of the handle: the caller must not free it, and it dangles after
// AImageReader_delete.
media_status_t AImageReader_getWindowNativeHandle(AImageReader* reader, native_handle_t** handle) {
  if (reader == nullptr || handle == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *handle = reader->core->window;
  return AMEDIA_OK;
}

// Like the getters below, reads without a lock a value that was set before the reader was handed
// out.
media_status_t AImageReader_getWidth(const AImageReader* reader, int32_t* width) {
  if (reader == nullptr || width == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *width = reader->core->width;
  return AMEDIA_OK;
}

media_status_t AImageReader_getHeight(const AImageReader* reader, int32_t* height) {
  if (reader == nullptr || height == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *height = reader->core->height;
  return AMEDIA_OK;
}

media_status_t AImageReader_getFormat(const AImageReader* reader, int32_t* format) {
  if (reader == nullptr || format == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *format = reader->core->format;
  return AMEDIA_OK;
}

media_status_t AImageReader_getMaxImages(const AImageReader* reader, int32_t* maxImages) {
  if (reader == nullptr || maxImages == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *maxImages = reader->core->max_images;
  return AMEDIA_OK;
}

}  // extern "C"
