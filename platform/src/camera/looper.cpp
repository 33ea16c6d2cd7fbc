/*
 * Runs messages on handlers from a looper's own thread, in order of due time. A registration ties
 * a handler to one looper and gives it an id; setTarget copies that id and the looper into the
 * message. Posting the message puts it in the looper's queue, and the thread hands it over once it
 * is due, provided the handler still has the same id. Handlers must therefore be registered before
 * a message targets them, and the looper started before a post, since a looper that isn't running
 * drops it.
 */
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <android-base/logging.h>

#include <chrono>
#include <map>

#include "camera_internal.h"

namespace android {

namespace {

// The steady clock never jumps back, so due times keep their order when the wall clock is set.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Handlers by id, for every looper: an id names one registration.
struct HandlerRoster {
  std::mutex mutex;
  std::map<AHandler::handler_id, wp<AHandler>> handlers;
  // Starts at 1 because id 0 stands for an unregistered handler.
  AHandler::handler_id next_id = 1;
};

HandlerRoster& Roster() {
  static HandlerRoster* roster = new HandlerRoster();
  return *roster;
}

}  // namespace

ALooper::ALooper() : name_("ALooper") {
  host::camera::internal::Count(host::camera::internal::Kind::kLooper, 1);
}

ALooper::~ALooper() {
  stop();
  host::camera::internal::Count(host::camera::internal::Kind::kLooper, -1);
}

void ALooper::setName(const char* name) { name_ = name != nullptr ? name : ""; }

ALooper::handler_id ALooper::registerHandler(const sp<AHandler>& handler) {
  if (handler == nullptr) return 0;
  HandlerRoster& roster = Roster();
  std::lock_guard<std::mutex> lock(roster.mutex);
  if (handler->id() != 0) return 0;
  const handler_id id = roster.next_id++;
  roster.handlers[id] = handler;
  handler->setID(id, this);
  return id;
}

void ALooper::unregisterHandler(handler_id handlerID) {
  HandlerRoster& roster = Roster();
  std::lock_guard<std::mutex> lock(roster.mutex);
  auto it = roster.handlers.find(handlerID);
  if (it == roster.handlers.end()) return;
  sp<AHandler> handler = it->second.promote();
  if (handler != nullptr) handler->setID(0, nullptr);
  roster.handlers.erase(it);
}

status_t ALooper::start(bool runOnCallingThread, bool /*canCallJava*/, int32_t /*priority*/) {
  if (runOnCallingThread) return INVALID_OPERATION;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return INVALID_OPERATION;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
  return OK;
}

// The looper's own thread can't join itself, so it gets INVALID_OPERATION. Stopping a looper that
// isn't running returns OK, so the destructor can call this without asking first.
status_t ALooper::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return OK;
    if (std::this_thread::get_id() == thread_.get_id()) return INVALID_OPERATION;
    stopping_ = true;
    running_ = false;
    queue_.clear();
    cv_.notify_all();
    // Joined below without mutex_, because Loop must retake it before it can see stopping_ and
    // end.
    thread = std::move(thread_);
  }
  thread.join();
  return OK;
}

void ALooper::post(const sp<AMessage>& msg, int64_t delay_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  const int64_t when = NowUs() + (delay_us > 0 ? delay_us : 0);
  // Goes behind events due at the same time, so equal times run in post order: 30 put into 10, 30,
  // 50 lands before 50.
  auto it = queue_.begin();
  while (it != queue_.end() && it->when_us <= when) ++it;
  queue_.insert(it, Event{when, msg});
  cv_.notify_all();
}

void ALooper::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const int64_t now = NowUs();
    if (queue_.front().when_us > now) {
      // A post wakes this early, and the next pass looks at the front again, which may now be a
      // sooner event.
      cv_.wait_for(lock, std::chrono::microseconds(queue_.front().when_us - now));
      continue;
    }
    sp<AMessage> message = std::move(queue_.front().message);
    queue_.pop_front();
    // Delivery runs unlocked, so a handler can post to this looper without deadlock.
    lock.unlock();
    sp<AHandler> handler = message->handler_.promote();
    // A handler unregistered since the post gets nothing.
    if (handler != nullptr && handler->id() == message->target_) handler->deliverMessage(message);
    // Dropped before locking, since the last reference may run a destructor that calls back into
    // this looper.
    message.clear();
    handler.clear();
    lock.lock();
  }
}

AMessage::AMessage() = default;

AMessage::AMessage(uint32_t what, const sp<const AHandler>& handler) : what_(what) {
  setTarget(handler);
}

void AMessage::setTarget(const sp<const AHandler>& handler) {
  if (handler == nullptr) {
    target_ = 0;
    handler_.clear();
    looper_.clear();
    return;
  }
  AHandler* mutable_handler = const_cast<AHandler*>(handler.get());
  std::lock_guard<std::mutex> lock(Roster().mutex);
  target_ = mutable_handler->id();
  handler_ = mutable_handler;
  looper_ = mutable_handler->looper_;
}

void AMessage::setObject(const char* name, const sp<RefBase>& obj) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[name] = obj;
}

bool AMessage::findObject(const char* name, sp<RefBase>* obj) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return false;
  if (obj != nullptr) *obj = it->second;
  return true;
}

status_t AMessage::post(int64_t delayUs) {
  sp<ALooper> looper = looper_.promote();
  if (looper == nullptr || target_ == 0) return -ENOENT;
  looper->post(this, delayUs);
  return OK;
}

}  // namespace android
