/*
 * Plays the secure world in process: applications start from images, handles with shared buffers
 * are given out, and commands run on the thread that sends them. The state sits in one World under
 * one mutex, which the test controls and the QSEECom entry points both lock. A start checks the
 * image, loads an instance or joins the loaded one, and records a handle carrying that instance's
 * generation. Sends, bandwidth requests and information queries look the handle up, compare
 * generations, let a queued fault answer in their place, and then act. The send calls meet in
 * Send, which maps the buffers, runs the application and unmaps them.
 */
#include "sim/trustzone/trustzone.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace host {
namespace trustzone {

// Stands outside the unnamed namespace, since a declaration inside it would name a different
// function with internal linkage.
std::unique_ptr<TrustedApp> MakeAutocalApp();

namespace {

constexpr uint8_t kMagic[8] = {'H', 'O', 'S', 'T', 'T', 'A', 0, 1};
constexpr uint32_t k64BitFlag = 1;
constexpr int kLoadedAnswer = -4;

// Applications that take no commands: the secure-camera pair is only kept loaded.
class SilentApp : public TrustedApp {
 public:
  // A send to such an application answers -1 but still counts as a received command.
  int Command(const uint8_t*, size_t, uint8_t*, size_t, const AppBuffer*, size_t) override {
    return -1;
  }
};

struct Fault {
  Call call;
  int result;
  std::string app;
  int skip;
};

// One loaded application, shared by the handles started on it. `handles` counts those not yet shut
// down, and the instance is erased when it falls to 0. Each load gets a new generation, so a
// handle can tell its own instance from a later one of the same name.
struct Instance {
  std::unique_ptr<TrustedApp> app;
  bool is_64bit = false;
  uint64_t generation = 0;
  int handles = 0;
};

// Owns both the client's QSEECom_handle and the shared buffer its ion_sbuffer points to, so
// erasing the record ends both pointers the client holds. The record outlives its instance when
// the application is unloaded.
struct Handle {
  std::unique_ptr<QSEECom_handle> client;
  std::unique_ptr<unsigned char[]> shared;
  size_t shared_size = 0;
  std::string app;
  uint64_t generation = 0;
};

// Kept by name and apart from Instance, so the figures survive an unload and a new start.
struct Counters {
  int starts = 0;
  int shutdowns = 0;
  int commands = 0;
  std::chrono::nanoseconds command_time{0};
  int bandwidth = -1;
};

// `handles` is keyed by the client's pointer, so an unknown pointer is looked up without being
// dereferenced. Reset leaves next_generation running, so a generation is not reused.
struct World {
  std::mutex mutex;
  std::map<std::string, AppFactory> factories;
  std::map<std::string, Instance> loaded;
  std::map<QSEECom_handle*, Handle> handles;
  std::map<std::string, Counters> counters;
  std::deque<Fault> faults;
  uint64_t next_generation = 1;
};

void RegisterBuiltins(World* world) {
  world->factories["wexlomar"] = [] { return std::make_unique<SilentApp>(); };
  world->factories["seccamdemo64"] = [] { return std::make_unique<SilentApp>(); };
  world->factories["autocal"] = [] { return MakeAutocalApp(); };
}

World& GetWorld() {
  // Initialised once, even when several threads make the first call together.
  static World* world = [] {
    World* w = new World();  // never destroyed: handles may be shut down at exit
    RegisterBuiltins(w);
    return w;
  }();
  return *world;
}

// Refusals made here set errno along with the -1; an injected fault returns its own result and
// leaves errno alone.
int Fail(int error) {
  errno = error;
  return -1;
}

// The result of the first due fault for this call, or 0. Caller holds the mutex.
int TakeFault(World* world, Call call, const std::string& app) {
  // Oldest fault first. A matching fault that still has calls to skip uses up one and ends the
  // search, so faults queued behind it wait. With skip 1, the first call passes and lowers it to
  // 0, and the second takes the result and removes the fault.
  for (auto it = world->faults.begin(); it != world->faults.end(); ++it) {
    if (it->call != call || (!it->app.empty() && it->app != app)) continue;
    if (it->skip > 0) {
      --it->skip;
      return 0;
    }
    int result = it->result;
    world->faults.erase(it);
    return result;
  }
  return 0;
}

bool ParseImage(const unsigned char* image, uint32_t size, std::string* name, bool* is_64bit) {
  // 8 bytes of magic, 4 of flags and 4 of name length: 16.
  constexpr size_t kHeader = sizeof(kMagic) + 8;
  if (image == nullptr || size < kHeader || memcmp(image, kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  uint32_t flags;
  uint32_t name_length;
  // Copied out because the image may start at any alignment. The numbers are in the host's byte
  // order, as AppImage writes them.
  memcpy(&flags, image + sizeof(kMagic), 4);
  memcpy(&name_length, image + sizeof(kMagic) + 4, 4);
  // The name must fill the rest exactly. The image of "adder" has 16 + 5 = 21 bytes; cut to 20 or
  // padded to 22, its length field of 5 no longer equals the 4 or 6 bytes left. The size check
  // above keeps the subtraction from wrapping.
  if (name_length == 0 || name_length != size - kHeader) return false;
  name->assign(reinterpret_cast<const char*>(image + kHeader), name_length);
  *is_64bit = (flags & k64BitFlag) != 0;
  return true;
}

// The live handle record of `client`, or null when it is unknown or its application is gone.
Handle* LiveHandle(World* world, QSEECom_handle* client) {
  auto it = world->handles.find(client);
  if (it == world->handles.end()) return nullptr;
  auto app = world->loaded.find(it->second.app);
  // After an unload and a new start the name is found again, but a handle of generation 1 does not
  // match an instance of generation 2.
  if (app == world->loaded.end() || app->second.generation != it->second.generation) {
    return nullptr;
  }
  return &it->second;
}

// The range must be non-empty and lie wholly in the shared buffer. With 1024 bytes, offset 600 and
// length 512 would end at 1112 and are refused. A handle started with a zero sb_length has no
// buffer, so it can send nothing.
bool InsideShared(const Handle& handle, const void* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0 || handle.shared == nullptr) return false;
  const unsigned char* begin = handle.shared.get();
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  if (p < begin || p >= begin + handle.shared_size) return false;
  return static_cast<size_t>(p - begin) + length <= handle.shared_size;
}

// MAP_FAILED marks an entry the unmapping loop must leave alone.
struct Mapping {
  void* address = MAP_FAILED;
  size_t size = 0;
};

// `address_width` is the size of the addresses written into the request, 4 or 8, and has no use
// when `ifd` is null. The mutex stays held while the application runs, so a Command must not call
// back into functions that lock it.
int Send(QSEECom_handle* client, void* send_buf, uint32_t sbuf_len, void* resp_buf,
         uint32_t rbuf_len, QSEECom_ion_fd_info* ifd, size_t address_width) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  Handle* handle = LiveHandle(&world, client);
  if (handle == nullptr) return Fail(EINVAL);
  // Liveness is checked first, so a call on a stale handle uses up no fault.
  if (int fault = TakeFault(&world, Call::kSendCmd, handle->app)) return fault;
  // The secure world's own work on the command: mapping the buffers, the application, unmapping.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Counters& counters = world.counters[handle->app];
  if (!InsideShared(*handle, send_buf, sbuf_len) || !InsideShared(*handle, resp_buf, rbuf_len)) {
    return Fail(EINVAL);
  }
  // Addresses go into this copy, which leaves the client's request as written. It also lets the
  // response area overlap the request without changing what the application reads.
  std::vector<uint8_t> request(static_cast<uint8_t*>(send_buf),
                               static_cast<uint8_t*>(send_buf) + sbuf_len);
  AppBuffer buffers[QSEECOM_MAX_ION_FD];
  Mapping mappings[QSEECOM_MAX_ION_FD];
  int result = 0;
  size_t count = 0;
  if (ifd != nullptr) {
    // The application gets the whole table, gaps included, so an index means the same entry in
    // ifd->data and in `buffers`.
    count = QSEECOM_MAX_ION_FD;
    for (size_t i = 0; i < count && result == 0; ++i) {
      const QSEECom_ion_fd_data& entry = ifd->data[i];
      if (entry.fd == 0) continue;
      struct stat st;
      // The offset is widened to 64 bits so that a huge one cannot wrap past the check. In a
      // 512-byte request, an address at offset 508 ends at 512 when 4 bytes wide and fits, but at
      // 516 when 8 bytes wide and is refused.
      if (entry.fd < 0 || fstat(entry.fd, &st) != 0 || st.st_size <= 0 ||
          static_cast<uint64_t>(entry.cmd_buf_offset) + address_width > sbuf_len) {
        result = Fail(EINVAL);
        break;
      }
      const size_t size = static_cast<size_t>(st.st_size);
      // MAP_SHARED carries the application's writes through to the buffer behind the descriptor,
      // where the client can read them.
      void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, entry.fd, 0);
      if (address == MAP_FAILED) {
        result = Fail(EINVAL);
        break;
      }
      // Recorded at once, so this mapping is still undone when a later entry fails.
      mappings[i] = {address, size};
      buffers[i].fd = entry.fd;
      buffers[i].data = static_cast<uint8_t*>(address);
      buffers[i].size = size;
      char link[64];
      char target[128] = {};
      snprintf(link, sizeof(link), "/proc/self/fd/%d", entry.fd);
      // readlink adds no terminator; the zero-filled array and the byte held back supply it.
      ssize_t n = readlink(link, target, sizeof(target) - 1);
      // A buffer counts as secure by the name its descriptor links to; a failed readlink leaves it
      // false.
      buffers[i].secure = n > 0 && strstr(target, "ion-secure") != nullptr;
      const uint64_t bus_address = reinterpret_cast<uintptr_t>(address);
      if (address_width == 8) {
        memcpy(request.data() + entry.cmd_buf_offset, &bus_address, 8);
      } else {
        // Keeps the low 32 bits; the full pointer is in buffers[i].data.
        const uint32_t narrow = static_cast<uint32_t>(bus_address);
        memcpy(request.data() + entry.cmd_buf_offset, &narrow, 4);
      }
    }
  }
  if (result == 0) {
    // LiveHandle found this entry under the same lock, so the lookup inserts nothing.
    Instance& instance = world.loaded[handle->app];
    ++counters.commands;
    result = instance.app->Command(request.data(), request.size(),
                                   static_cast<uint8_t*>(resp_buf), rbuf_len, buffers, count);
  }
  // Also reached after a failed entry, to undo the mappings made before it.
  for (const Mapping& mapping : mappings) {
    if (mapping.address != MAP_FAILED) munmap(mapping.address, mapping.size);
  }
  counters.command_time += std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace

void RegisterApp(const std::string& name, AppFactory factory) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // Takes effect at the next load; an instance already loaded keeps running.
  world.factories[name] = std::move(factory);
}

std::vector<uint8_t> AppImage(const std::string& name, bool is_64bit) {
  std::vector<uint8_t> image(std::begin(kMagic), std::end(kMagic));
  const uint32_t flags = is_64bit ? k64BitFlag : 0;
  const uint32_t length = static_cast<uint32_t>(name.size());
  image.insert(image.end(), reinterpret_cast<const uint8_t*>(&flags),
               reinterpret_cast<const uint8_t*>(&flags) + 4);
  image.insert(image.end(), reinterpret_cast<const uint8_t*>(&length),
               reinterpret_cast<const uint8_t*>(&length) + 4);
  // The name has no terminator, as its length field gives its end.
  image.insert(image.end(), name.begin(), name.end());
  return image;
}

bool WriteAppImage(const std::string& path, const std::string& name, bool is_64bit) {
  std::vector<uint8_t> image = AppImage(name, is_64bit);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Closing flushes, and a failed open, write or close leaves the stream in a failed state, so the
  // one test below covers all three.
  out.close();
  return static_cast<bool>(out);
}

void FailNextCall(Call call, int result, const std::string& app, int skip) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.faults.push_back({call, result, app, skip});
}

void UnloadApp(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // The handle records and their shared buffers stay until each handle is shut down.
  world.loaded.erase(name);
}

bool IsLoaded(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.loaded.count(name) != 0;
}

int StartCount(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // A name not seen before gets fresh counters here, so the answer is 0.
  return world.counters[name].starts;
}

int ShutdownCount(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.counters[name].shutdowns;
}

int CommandCount(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.counters[name].commands;
}

std::chrono::nanoseconds CommandTime(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.counters[name].command_time;
}

int Bandwidth(const std::string& name) {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.counters[name].bandwidth;
}

size_t OpenHandleCount() {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.handles.size();
}

void Reset() {
  World& world = GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.loaded.clear();
  // Frees the shared buffers too, so pointers a client kept from before are dead.
  world.handles.clear();
  world.counters.clear();
  world.faults.clear();
  world.factories.clear();
  RegisterBuiltins(&world);
}

}  // namespace trustzone
}  // namespace host

using host::trustzone::Call;

extern "C" int QSEECom_start_app_V2(QSEECom_handle** clnt_handle, const char* appname,
                                    unsigned char* trustlet, uint32_t fsize, uint32_t sb_length) {
  auto& world = host::trustzone::GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (clnt_handle == nullptr || appname == nullptr) return host::trustzone::Fail(EINVAL);
  *clnt_handle = nullptr;
  // Goes by the requested name before the image is read, so a fault can also answer for a bad
  // image.
  if (int fault = host::trustzone::TakeFault(&world, Call::kStartApp, appname)) return fault;
  std::string name;
  bool is_64bit = false;
  if (!host::trustzone::ParseImage(trustlet, fsize, &name, &is_64bit) || name != appname) {
    return host::trustzone::Fail(EINVAL);
  }
  auto factory = world.factories.find(name);
  if (factory == world.factories.end()) return host::trustzone::Fail(ENOENT);
  auto loaded = world.loaded.find(name);
  if (loaded == world.loaded.end()) {
    host::trustzone::Instance instance;
    // The factory runs with the mutex held and must not call functions that lock it.
    instance.app = factory->second();
    if (instance.app == nullptr) return host::trustzone::Fail(ENOMEM);
    // Set by the image that loads the application; a later start with another flag joins the
    // instance unchanged.
    instance.is_64bit = is_64bit;
    instance.generation = world.next_generation++;
    loaded = world.loaded.emplace(name, std::move(instance)).first;
  }
  host::trustzone::Handle handle;
  handle.client = std::make_unique<QSEECom_handle>();
  handle.shared_size = sb_length;
  // The trailing parentheses zero the buffer. A zero sb_length leaves ion_sbuffer null.
  if (sb_length > 0) handle.shared.reset(new unsigned char[sb_length]());
  handle.client->ion_sbuffer = handle.shared.get();
  handle.app = name;
  handle.generation = loaded->second.generation;
  ++loaded->second.handles;
  ++world.counters[name].starts;
  // Taken before the move. Moving a unique_ptr leaves its object in place, so the map key and the
  // client's pointers stay valid.
  QSEECom_handle* client = handle.client.get();
  world.handles.emplace(client, std::move(handle));
  *clnt_handle = client;
  return 0;
}

extern "C" int QSEECom_start_app(QSEECom_handle** clnt_handle, const char* path,
                                 const char* fname, uint32_t sb_size) {
  if (path == nullptr || fname == nullptr) return host::trustzone::Fail(EINVAL);
  std::ifstream in(std::string(path) + "/" + fname + ".mbn", std::ios::binary);
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // A file that does not open ends here with ENOENT. An empty one passes and is refused as an
  // image by QSEECom_start_app_V2.
  if (!in.eof() && !in) return host::trustzone::Fail(ENOENT);
  return QSEECom_start_app_V2(clnt_handle, fname, image.data(),
                              static_cast<uint32_t>(image.size()), sb_size);
}

extern "C" int QSEECom_shutdown_app(QSEECom_handle** handle) {
  auto& world = host::trustzone::GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (handle == nullptr) return host::trustzone::Fail(EINVAL);
  // Not looked up through LiveHandle, so a stale handle can still be shut down.
  auto it = world.handles.find(*handle);
  if (it == world.handles.end()) return host::trustzone::Fail(EINVAL);
  // A copy, because the name is needed after the record is erased.
  const std::string name = it->second.app;
  if (int fault = host::trustzone::TakeFault(&world, Call::kShutdownApp, name)) return fault;
  auto loaded = world.loaded.find(name);
  // The order matters: the count drops after the generation matches, so a stale handle cannot
  // unload a newer instance of its name.
  if (loaded != world.loaded.end() && loaded->second.generation == it->second.generation &&
      --loaded->second.handles == 0) {
    world.loaded.erase(loaded);
  }
  world.handles.erase(it);
  ++world.counters[name].shutdowns;
  *handle = nullptr;
  return 0;
}

extern "C" int QSEECom_send_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                                void* rcv_buf, uint32_t rbuf_len) {
  return host::trustzone::Send(handle, send_buf, sbuf_len, rcv_buf, rbuf_len, nullptr, 0);
}

extern "C" int QSEECom_send_modified_cmd(QSEECom_handle* handle, void* send_buf,
                                         uint32_t sbuf_len, void* resp_buf, uint32_t rbuf_len,
                                         QSEECom_ion_fd_info* ifd_data) {
  if (ifd_data == nullptr) return host::trustzone::Fail(EINVAL);
  return host::trustzone::Send(handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data, 4);
}

extern "C" int QSEECom_send_modified_cmd_64(QSEECom_handle* handle, void* send_buf,
                                            uint32_t sbuf_len, void* resp_buf, uint32_t rbuf_len,
                                            QSEECom_ion_fd_info* ifd_data) {
  if (ifd_data == nullptr) return host::trustzone::Fail(EINVAL);
  return host::trustzone::Send(handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data, 8);
}

extern "C" int QSEECom_set_bandwidth(QSEECom_handle* handle, bool high) {
  auto& world = host::trustzone::GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  host::trustzone::Handle* record = host::trustzone::LiveHandle(&world, handle);
  if (record == nullptr) return host::trustzone::Fail(EINVAL);
  if (int fault = host::trustzone::TakeFault(&world, Call::kSetBandwidth, record->app)) {
    return fault;
  }
  world.counters[record->app].bandwidth = high ? 1 : 0;
  return 0;
}

extern "C" int QSEECom_get_app_info(QSEECom_handle* handle, qseecom_app_info* info) {
  auto& world = host::trustzone::GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  host::trustzone::Handle* record = host::trustzone::LiveHandle(&world, handle);
  if (record == nullptr || info == nullptr) return host::trustzone::Fail(EINVAL);
  if (int fault = host::trustzone::TakeFault(&world, Call::kGetAppInfo, record->app)) {
    return fault;
  }
  info->is_secure_app_64bit = world.loaded[record->app].is_64bit;
  return 0;
}

extern "C" int QSEECom_app_load_query(QSEECom_handle* handle, char* app_name) {
  (void)handle;  // the query is by name
  auto& world = host::trustzone::GetWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (app_name == nullptr) return host::trustzone::Fail(EINVAL);
  if (int fault = host::trustzone::TakeFault(&world, Call::kAppLoadQuery, app_name)) return fault;
  // A loaded application answers the negative kLoadedAnswer, so a caller must tell it from the -1
  // of a refusal.
  return world.loaded.count(app_name) != 0 ? host::trustzone::kLoadedAnswer : 0;
}
